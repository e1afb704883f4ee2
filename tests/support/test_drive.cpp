#include "support/test_drive.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/boot_marker.h"
#include "platform/registry_file.h"
#include "platform/windows_drive.h"
#include "support/test_files.h"

namespace halvo::test {
namespace {
std::atomic<int> gCounter{0};
}  // namespace

TestDrive::TestDrive() {
  root_ = std::filesystem::temp_directory_path() /
          ("halvo-drive-" + std::to_string(::getpid()) + "-" + std::to_string(gCounter++));
  std::filesystem::remove_all(root_);
  std::filesystem::create_directories(root_ / "Windows");
  std::filesystem::create_directories(RunDir());
  std::filesystem::create_directories(LockDir());
  SetVariable(platform::kSystemDriveVariable, root_.string());
  SetVariable(platform::kRunDirVariable, RunDir().string());
  SetVariable("HALVO_LOCK_DIR", LockDir().string());
  AgentDataRoot();
}

TestDrive::~TestDrive() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      ::setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      ::unsetenv(it->name.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void TestDrive::SetVariable(const char* name, const std::string& value) {
  const char* old = std::getenv(name);
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  ::setenv(name, value.c_str(), 1);
}

std::filesystem::path TestDrive::Path(std::string_view windowsPath) const {
  return platform::MapWindowsPath(windowsPath);
}

std::filesystem::path TestDrive::AgentDataRoot() const {
  auto path = root_ / "ProgramData" / "KeltoRMMAgent";
  std::filesystem::create_directories(path);
  return path;
}

std::filesystem::path TestDrive::RegistryFile() const { return root_ / platform::kRegistryFileRelative; }

void TestDrive::WriteRegistry(std::string_view jsonText) const {
  std::ofstream out(RegistryFile(), std::ios::binary | std::ios::trunc);
  out << jsonText;
  if (!out) throw std::runtime_error("cannot write the test registry");
}

void TestDrive::SetRegistryValue(std::string_view key, std::string_view name, std::string_view jsonValue) const {
  nlohmann::json document = nlohmann::json::object();
  if (std::filesystem::exists(RegistryFile())) {
    const auto text = ReadText(RegistryFile());
    if (!text.empty()) document = nlohmann::json::parse(text);
  }
  document[std::string(key)][std::string(name)] = nlohmann::json::parse(jsonValue);
  WriteRegistry(document.dump(2));
}

void TestDrive::RemoveRegistryFile() const {
  std::error_code ec;
  std::filesystem::remove(RegistryFile(), ec);
}

std::filesystem::path TestDrive::WriteFile(std::string_view relative, std::string_view content, bool executable) const {
  const auto path = root_ / std::filesystem::path(std::string(relative));
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) {
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  }
  return path;
}

}  // namespace halvo::test
