// Stand-in for the winget wrapper library WindowsPackageManager.dll: an ELF shared library
// exporting KeltoWingetInvoke and KeltoWingetFree. It answers from winget-scenario.json in its
// own folder, records each request and keeps count of what it handed out and got back.
// See README.md for the scenario format.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::int64_t allocated = 0;  // responses handed out
std::int64_t released = 0;   // responses given back (non-empty pointers)
std::int64_t freeCalls = 0;  // every KeltoWingetFree call, empty pointers included

fs::path OwnFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || !info.dli_fname) return fs::current_path();
  return fs::absolute(info.dli_fname).parent_path();
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteCounters() {
  const json counters{{"allocated", allocated}, {"released", released}, {"freeCalls", freeCalls}};
  std::ofstream(OwnFolder() / "winget-counters.json", std::ios::trunc) << counters.dump();
}

// Calls per command in this process.
std::map<std::string, int> callCounts;

// The helpers below serve the invoke export, which one variant is built without.

// The scenario, read again only when the file changed, so that a large answer costs its
// parsing once.
[[maybe_unused]] const json& Scenario(const fs::path& file) {
  static json cached;
  static fs::file_time_type cachedTime{};
  static std::uintmax_t cachedSize = 0;
  std::error_code error;
  const auto time = fs::last_write_time(file, error);
  const auto size = error ? 0 : fs::file_size(file, error);
  if (error) {
    cached = nullptr;
  } else if (time != cachedTime || size != cachedSize || cached.is_null()) {
    cached = json::parse(ReadText(file), nullptr, false);
    cachedTime = time;
    cachedSize = size;
  }
  return cached;
}

// The scenario's answer for this request: an array gives the n-th call of this process its n-th element (the last
// one after that); an object with "byId" chooses by the package id after "--id".
[[maybe_unused]] json ChooseAnswer(const json& scenario, const json& request, int callIndex) {
  const auto command = request.value("command", "");
  if (!scenario.is_object() || !scenario.contains(command)) return json{{"result", 1}};
  json answer = scenario.at(command);
  if (answer.is_array()) {
    if (answer.empty()) return json{{"result", 1}};
    answer = answer.at(std::min<std::size_t>(callIndex, answer.size() - 1));
  }
  if (answer.is_object() && answer.contains("byId")) {
    std::string id;
    const auto& arguments = request.at("arguments");
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (arguments[i] == "--id") id = arguments[i + 1].get<std::string>();
    }
    const auto& byId = answer.at("byId");
    if (byId.contains(id)) return byId.at(id);
    return answer.value("default", json{{"result", 0}});
  }
  return answer;
}

[[maybe_unused]] char* HandOut(const std::string& text) {
  auto* buffer = new char[text.size() + 1];
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  ++allocated;
  return buffer;
}

}  // namespace

extern "C" {

#ifndef WINGET_STANDIN_WITHOUT_INVOKE
__attribute__((visibility("default"))) std::int32_t KeltoWingetInvoke(const char* request, char** response) {
  *response = nullptr;
  const auto folder = OwnFolder();
  const auto requestsFile = folder / "winget-requests.jsonl";
  const auto parsed = json::parse(request ? request : "", nullptr, false);
  const auto command = parsed.is_object() ? parsed.value("command", "") : std::string();
  const int callIndex = callCounts[command]++;
  std::ofstream(requestsFile, std::ios::app) << (request ? request : "") << '\n';
  if (parsed.is_discarded()) return 87;

  const json answer = ChooseAnswer(Scenario(folder / "winget-scenario.json"), parsed, callIndex);
  std::int32_t result = answer.value("result", 0);

  std::string logPath;
  if (answer.contains("logLines")) {
    const auto logFolder = folder / "winget-logs";
    fs::create_directories(logFolder);
    const auto logFile = logFolder / (command + "-" + std::to_string(callIndex) + ".log");
    std::ofstream log(logFile, std::ios::trunc);
    for (const auto& line : answer.at("logLines")) log << line.get<std::string>() << '\n';
    logPath = logFile.string();
  }
  if (answer.contains("responseText")) {
    *response = HandOut(answer.at("responseText").get<std::string>());
  } else if (answer.contains("response") || !logPath.empty()) {
    json body = answer.value("response", json::object());
    if (!logPath.empty() && body.is_object()) body["logPath"] = logPath;
    *response = HandOut(body.dump());
  }
  WriteCounters();
  return result;
}
#endif

__attribute__((visibility("default"))) void KeltoWingetFree(char* response) {
  ++freeCalls;
  if (response) {
    ++released;
    delete[] response;
  }
  WriteCounters();
}

}  // extern "C"
