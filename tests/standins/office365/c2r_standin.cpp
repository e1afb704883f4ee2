// Stand-in for Office Click-to-Run: one program that acts as the client (when its file is named
// OfficeC2RClient.exe) or as the service (OfficeClickToRun.exe). The client records its arguments
// and, as its scenario says, fails, does nothing, or starts an extra service process that changes
// the Click-to-Run values in the registry file as an update would. See README.md.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utility/string_utils.h"
#include "platform/registry_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using halvo::platform::RegistryValue;

constexpr const char* kScenarioFile = "c2r-scenario.json";
constexpr const char* kCallsFile = "c2r-client-calls.jsonl";
constexpr const char* kServiceFile = "OfficeClickToRun.exe";
constexpr const wchar_t* kClickToRun = L"SOFTWARE\\Microsoft\\Office\\ClickToRun\\";
// A service started by a test ends on its own after this long, should the test not stop it.
constexpr int kServiceLifetimeSeconds = 300;
constexpr std::int64_t kMillisecondsFrom1601To1970 = 11'644'473'600'000;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

fs::path SelfFolder() {
  std::error_code error;
  const auto self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path(".") : self.parent_path();
}

std::wstring Now1601Milliseconds() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_wstring(ms + kMillisecondsFrom1601To1970);
}

bool Write(const std::wstring& subkey, const std::wstring& name, const std::wstring& value) {
  return halvo::platform::WriteRegistryValue(kClickToRun + subkey, name, RegistryValue::String(value));
}

std::wstring Read(const std::wstring& subkey, const std::wstring& name) {
  const auto key = halvo::platform::OpenRegistryKey(kClickToRun + subkey, halvo::platform::RegistryView::kAsWritten);
  if (!key) return {};
  const auto value = key->Query(name);
  return value ? value->text : std::wstring();
}

const wchar_t* const kSteps[] = {L"UpdateDetectionStartTime", L"UpdateDownloadStartTime", L"UpdateDownloadEndTime",
                                 L"UpdateApplyStartTime",     L"UpdateApplyEndTime",      L"UpdateFinalizeStartTime",
                                 L"UpdateFinalizeEndTime"};

// The extra service process of an update: writes what the outcome leaves behind, the step times
// it reached and, last, the new detection run time; then lingers as long as asked.
int RunUpdate(const std::string& outcome, const std::string& version, int lingerSeconds, const std::string& reason) {
  const auto now = Now1601Milliseconds();
  const auto target = halvo::string_utils::Utf8ToWide(version);
  int steps = 0;
  bool ok = true;
  if (outcome == "installed") {
    const auto installed = Read(L"Inventory\\Office\\16.0", L"OfficePackageVersion");
    ok &= Write(L"UpdateStatus", L"UpdateRequestedVersions", installed + L"_" + target);
    ok &= Write(L"Inventory\\Office\\16.0", L"OfficePackageVersion", target);
    steps = 7;
  } else if (outcome == "staged") {
    const auto installed = Read(L"Inventory\\Office\\16.0", L"OfficePackageVersion");
    ok &= Write(L"UpdateStatus", L"UpdateRequestedVersions", installed + L"_" + target);
    ok &= Write(L"Updates", L"UpdatesReadyToApply", target);
    steps = 3;  // downloaded; applying waits for the reboot
  } else if (outcome == "blocked") {
    ok &= Write(L"Updates", L"BlockedReason", halvo::string_utils::Utf8ToWide(reason));
    steps = 1;
  }
  for (int i = 0; i < steps; ++i) ok &= Write(L"UpdateStatus", kSteps[i], now);
  ok &= Write(L"Updates", L"UpdateDetectionLastRunTime", now);
  if (lingerSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(lingerSeconds));
  return ok ? 0 : 2;
}

int RunService() {
  for (int i = 0; i < kServiceLifetimeSeconds * 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

// Starts the update's service process on its own, its standard streams on /dev/null; 0 when it
// could not be started.
pid_t SpawnUpdate(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : 0;
}

int RunClient(int argc, char** argv) {
  const auto folder = SelfFolder();
  nlohmann::json call = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) call.push_back(argv[i]);
  std::ofstream(folder / kCallsFile, std::ios::app) << call.dump() << "\n";

  nlohmann::json scenario = nlohmann::json::object();
  if (std::ifstream in(folder / kScenarioFile); in) scenario = nlohmann::json::parse(in, nullptr, false);
  if (!scenario.is_object()) return 1;
  const auto outcome = scenario.value("outcome", std::string("installed"));
  if (outcome == "fail") return scenario.value("exitCode", 1);
  if (outcome == "never-start") return 0;

  std::string version;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (Lower(argument).rfind("updatetoversion=", 0) == 0) version = argument.substr(16);
  }
  if (version.empty()) return 1;
  const pid_t update = SpawnUpdate({(folder / kServiceFile).string(), "/update", outcome, version,
                                    std::to_string(scenario.value("workerSeconds", 0)),
                                    scenario.value("blockedReason", std::string("AppsInUse"))});
  if (update == 0) return 1;
  // A caller that reads the registry as soon as the client ends then finds the update's values
  // there, instead of waiting a poll interval for them.
  if (scenario.value("clientWaitsForUpdate", false)) {
    while (::waitpid(update, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto self = Lower(fs::path(argc > 0 ? argv[0] : "").filename().string());
  if (self == "officec2rclient.exe") return RunClient(argc, argv);
  if (argc >= 6 && std::string(argv[1]) == "/update") return RunUpdate(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  if (argc >= 2 && std::string(argv[1]) == "/service") return RunService();
  std::cerr << "usage: OfficeClickToRun.exe /service | /update <outcome> <version> <seconds> <reason>\n";
  return 1;
}
