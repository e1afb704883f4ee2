#pragma once
// An agent install folder holding a copy of the wrapper-library stand-in under its Windows name,
// with the stand-in's scenario, request record and counters beside it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::test {

class WingetStandinFolder {
 public:
  // folder must exist; standinPath is the built stand-in to copy in.
  WingetStandinFolder(std::filesystem::path folder, const std::filesystem::path& standinPath)
      : folder_(std::move(folder)) {
    std::filesystem::copy_file(standinPath, LibraryPath(), std::filesystem::copy_options::overwrite_existing);
  }

  std::filesystem::path LibraryPath() const { return folder_ / "WindowsPackageManager.dll"; }
  const std::filesystem::path& Folder() const { return folder_; }

  void WriteScenario(const nlohmann::json& scenario) const {
    std::ofstream(folder_ / "winget-scenario.json", std::ios::trunc) << scenario.dump();
  }
  // Every request text the library received, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "winget-requests.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  nlohmann::json Counters() const {
    std::ifstream in(folder_ / "winget-counters.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace halvo::test
