#include "support/engine_standins.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

// The process environment, passed unchanged to the spawned service so it sees the test's
// variables.
extern char** environ;

namespace halvo::e2e {
namespace fs = std::filesystem;
namespace {

constexpr const char* kClickToRunFolder = "Program Files/Common Files/microsoft shared/ClickToRun";
constexpr const char* kServiceName = "OfficeClickToRun.exe";

// Whether /proc shows pid running the program at path (it has been exec'd).
bool Runs(pid_t pid, const fs::path& path) {
  std::error_code error;
  // A process that has not exec'd yet, or has ended, gives another target or an error, and both
  // count as not running.
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == path && !error;
}

}  // namespace

fs::path InstallOpswatSdk(const fs::path& drive) {
  const auto content = drive / "ProgramData/KeltoRMMAgent/components/app-patching-ops/content";
  fs::create_directories(content / "lib");
  fs::create_directories(content / "data");
  // overwrite_existing lets a test install twice onto the same drive without copy_file throwing.
  fs::copy_file(HALVO_WAAPI_STANDIN_PATH, content / "lib/libwaapi.dll", fs::copy_options::overwrite_existing);
  // The two data files only have to exist with some content; their text is fixed.
  std::ofstream(content / "data/v2mod-vuln-oft.dat") << "vmod";
  std::ofstream(content / "data/patch.dat") << "patches";
  return content;
}

void InstallPowerShell(const fs::path& drive) {
  for (const char* folder : {"System32", "Sysnative"}) {
    const auto target = drive / "Windows" / folder / "WindowsPowerShell/v1.0/powershell.exe";
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::path(HALVO_CATALOG_STANDIN_DIR) / "powershell.exe", target, fs::copy_options::overwrite_existing);
  }
}

fs::path InstallKeltoWpm(const fs::path& installFolder, const nlohmann::json& scenario) {
  const auto folder = installFolder / "KeltoWPM";
  fs::create_directories(folder);
  fs::copy_file(HALVO_KELTOWPM_STANDIN_PATH, folder / "KeltoWPM.exe", fs::copy_options::overwrite_existing);
  std::ofstream(folder / "keltowpm-scenario.json", std::ios::trunc) << scenario.dump();
  return folder;
}

std::vector<nlohmann::json> KeltoWpmRuns(const fs::path& toolFolder) {
  std::vector<nlohmann::json> runs;
  std::ifstream in(toolFolder / "keltowpm-runs.jsonl");
  // If the record file is missing, the stream fails and the result is empty; each line must be one
  // JSON document or parse throws.
  for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
  return runs;
}

ClickToRunStandin::ClickToRunStandin(const fs::path& drive, const nlohmann::json& scenario)
    : folder_(drive / kClickToRunFolder) {
  fs::create_directories(folder_);
  fs::copy_file(HALVO_C2R_CLIENT_STANDIN_PATH, folder_ / "OfficeC2RClient.exe", fs::copy_options::overwrite_existing);
  fs::copy_file(HALVO_C2R_SERVICE_STANDIN_PATH, folder_ / kServiceName, fs::copy_options::overwrite_existing);
  std::ofstream(folder_ / "c2r-scenario.json", std::ios::trunc) << scenario.dump();

  const std::string program = (folder_ / kServiceName).string();
  std::string service = "/service";
  // posix_spawn takes mutable char* arguments; program and service outlive the call, so pointing
  // into them is enough.
  char* argv[] = {const_cast<char*>(program.c_str()), service.data(), nullptr};
  if (::posix_spawn(&service_, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    service_ = 0;
    throw std::runtime_error("cannot start the Click-to-Run service stand-in");
  }
  // The updater finds the service by its program's name once it has been exec'd.
  for (int i = 0; i < 200 && !Runs(service_, folder_ / kServiceName); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ClickToRunStandin::~ClickToRunStandin() {
  // Zero means no process was started, so there is nothing to kill or reap.
  if (service_ == 0) return;
  ::kill(service_, SIGKILL);
  ::waitpid(service_, nullptr, 0);
}

std::vector<nlohmann::json> ClickToRunStandin::ClientCalls() const {
  std::vector<nlohmann::json> calls;
  std::ifstream in(folder_ / "c2r-client-calls.jsonl");
  // Same JSON-lines format as KeltoWpmRuns: no calls recorded yet gives an empty list, and a
  // malformed line makes parse throw.
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

}  // namespace halvo::e2e
