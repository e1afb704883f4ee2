// The updater through its own interface against the Click-to-Run stand-ins: the real client
// and service programs on a test drive, the real registry file, real processes. Minutes of
// waiting pass in fractions of a second through a faster clock.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/utility/registry_utility.h"
#include "fakes/fake_patch_services.h"
#include "fakes/patch_builders.h"
#include "patchers/shared/office365/office365_patcher.h"
#include "patchers/shared/office365/office365_test_support.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::C2RTime;
using test::FakeSettings;
using test::LogCapture;
using test::MakePatch;
using test::Quoted;
using test::TestDrive;
using test::kC2RConfiguration;
using test::kC2RInventory;
using test::kC2RUpdates;
using test::kOldVersion;
using test::kTarget;

constexpr const char* kClickToRunFolder = "Program Files/Common Files/microsoft shared/ClickToRun";
// Virtual seconds per real second: the 300-second waits take one second.
constexpr std::int64_t kSpeedUp = 300;

// Wall-clock time running kSpeedUp times as fast, so the waits keep their order and counts.
class FastWaitClock : public office365_patcher::IWaitClock {
 public:
  // Only the time elapsed since construction is scaled, in 100-nanosecond ticks. One real second
  // (10,000,000 ticks) becomes 3,000,000,000 ticks, which is 300 virtual seconds.
  std::int64_t Now() override { return origin_ + (Real() - origin_) * kSpeedUp; }
  void SleepSeconds(std::int64_t seconds) override {
    // Multiplying before dividing keeps short waits from rounding down to zero: 1 virtual second
    // sleeps 3333 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(seconds * 1'000'000 / kSpeedUp));
  }

 private:
  static std::int64_t Real() {
    // Ticks of 100 nanoseconds since the system_clock epoch, the same unit Now returns.
    return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Set once at construction; every later Now value is measured from this point.
  std::int64_t origin_ = Real();
};

// The real process executer, seeing only the processes that run from this test's drive (other
// tests may run their own Click-to-Run stand-ins meanwhile) and no user session.
class DriveProcessExecuter : public ProcessExecuter {
 public:
  DriveProcessExecuter(fs::path drive, std::string utmpFile)
      : ProcessExecuter({.utmpFile = std::move(utmpFile), .switchCredentials = false}), drive_(std::move(drive)) {}
  std::vector<ProcessInfo> ListProcesses() override {
    std::vector<ProcessInfo> mine;
    for (auto& process : ProcessExecuter::ListProcesses()) {
      std::error_code error;
      // A process is kept only when /proc/<pid>/exe resolves to a path that starts with the drive
      // root. Processes that have exited or cannot be read give an error and are dropped.
      const auto exe = fs::read_symlink("/proc/" + std::to_string(process.pid) + "/exe", error).string();
      if (!error && exe.rfind(drive_.string(), 0) == 0) mine.push_back(std::move(process));
    }
    return mine;
  }
  tl::expected<std::unique_ptr<ProcessHandle>, StartError> Start(const std::vector<std::wstring>& arguments,
                                                                 int runAs) override {
    // Records each runAs value in call order before handing the call to the real start.
    runAsCalls.push_back(runAs);
    return ProcessExecuter::Start(arguments, runAs);
  }
  std::vector<int> runAsCalls;

 private:
  fs::path drive_;
};

struct Scenario {
  const char* name;
  const char* scenarioJson;
  std::int64_t timeoutSeconds;
  bool result;
  bool reboot;
  std::vector<std::string> lines;
};

// Every scenario runs under every handling mode; only the custom modes get as far as Apply.
const Scenario kScenarios[] = {
    {"installed", R"({"outcome": "installed"})", 7200, true, false,
     {"Office365 was successfully patched, no restart needed!"}},
    {"staged", R"({"outcome": "staged"})", 7200, true, true,
     {"Unable to verify the update's completion. We will wait for the process to finish to confirm.",
      "Office365 update downloaded and requested, should patch upon reboot"}},
    {"blocked", R"({"outcome": "blocked", "blockedReason": "AppsInUse"})", 7200, false, false,
     {"UpdateStatus 'UpdateDownloadStartTime' not updated, last update at: ''",
      "The update hasn't started, BlockedReason: 'AppsInUse'"}},
    {"never_starts", R"({"outcome": "never-start"})", 7200, false, false,
     {"Timeout while waiting for the update to start, aborting.", "The update hasn't started"}},
    {"time_out", R"({"outcome": "staged", "workerSeconds": 30})", 900, false, false,
     {"The process is running, waiting for it to finish.",
      "Timeout while waiting for the additional processes to end, aborting.",
      "The update process hasn't ended in time"}},
    {"client_fails", R"({"outcome": "fail", "exitCode": 3})", 7200, false, false,
     {"OfficeC2RClient.exe installation failed with Exit code: 3", "Couldn't execute update command"}},
};

class Office365ClickToRunTest : public ::testing::TestWithParam<std::tuple<Office365HandlingMode, Scenario>> {
 protected:
  void SetUp() override {
    // Forced to 64-bit here and reset to nullopt in TearDown.
    registry_utility::testing::SetIs64BitWindows(true);
    const auto folder = drive.Root() / kClickToRunFolder;
    fs::create_directories(folder);
    fs::copy_file(HALVO_C2R_CLIENT_STANDIN_PATH, folder / "OfficeC2RClient.exe");
    fs::copy_file(HALVO_C2R_SERVICE_STANDIN_PATH, folder / "OfficeClickToRun.exe");
    drive.WriteFile("Windows/no-sessions", "");
    drive.SetRegistryValue(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(1'690'000'000));
    drive.SetRegistryValue(kC2RInventory, "OfficePackageVersion", Quoted(kOldVersion));
    drive.SetRegistryValue(kC2RConfiguration, "UpdatesEnabled", "\"True\"");
    // Built after the files exist and before StartService, which polls its process list.
    executer = std::make_shared<DriveProcessExecuter>(drive.Root(), (drive.Root() / "Windows/no-sessions").string());
    StartService(folder / "OfficeClickToRun.exe");
  }
  void TearDown() override {
    // Ends the service and any update process the client left behind: all ours, by pid.
    for (const auto& process : executer->ListProcesses()) ::kill(static_cast<pid_t>(process.pid), SIGKILL);
    // Reaps the spawned service; processes started through the executer are not in started_ and
    // are not waited on.
    for (const auto pid : started_) ::waitpid(pid, nullptr, 0);
    registry_utility::testing::SetIs64BitWindows(std::nullopt);
  }

  void StartService(const fs::path& program) {
    const std::string path = program.string();
    std::string service = "/service";
    // posix_spawn takes non-const char pointers; both strings outlive the call.
    char* argv[] = {const_cast<char*>(path.c_str()), service.data(), nullptr};
    pid_t pid = 0;
    // ASSERT here returns only from this helper, but gtest skips the test body after a fatal
    // failure in SetUp.
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    // Seen in the process list once it has been exec'd.
    for (int i = 0; i < 100 && executer->ListProcesses().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::vector<nlohmann::json> ClientCalls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(drive.Root() / kClickToRunFolder / "c2r-client-calls.jsonl");
    for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  TestDrive drive;
  std::shared_ptr<DriveProcessExecuter> executer;
  std::vector<pid_t> started_;
};

TEST_P(Office365ClickToRunTest, UpdatesThroughTheClickToRunClient) {
  const auto& [mode, scenario] = GetParam();
  // The scenario is written before the patcher is made and before Apply runs.
  drive.WriteFile(std::string(kClickToRunFolder) + "/c2r-scenario.json", scenario.scenarioJson);
  auto settings = std::make_shared<FakeSettings>();
  settings->office365.mode = mode;
  auto systemInfo = std::shared_ptr<ISystemInfoGetter>(system_info_getter::MakeSystemInfoGetter(executer));
  auto patcher = office365_patcher::MakeOffice365Patcher(settings, systemInfo, executer,
                                                         std::make_shared<FastWaitClock>());
  const auto patch = MakePatch({.id = "o365", .version = kTarget, .title = "Microsoft 365 Apps for enterprise"});

  // What an engine does: only a patch the updater takes goes to it.
  const bool custom = mode == Office365HandlingMode::Custom || mode == Office365HandlingMode::CustomKeltoPM;
  EXPECT_EQ(patcher->GetCustomHandlingMode(), static_cast<int>(mode));
  // ASSERT stops the test here on a mismatch, so a wrongly routed patch never reaches Apply.
  ASSERT_EQ(patcher->IsOffice365Patch(patch), custom);
  if (!custom) {
    // Non-custom modes end here, and the client must never have been run.
    EXPECT_TRUE(ClientCalls().empty());
    return;
  }
  EXPECT_FALSE(patcher->IsWaitingForReboot(patch));

  LogCapture log;
  bool reboot = false;
  EXPECT_EQ(patcher->Apply(patch, scenario.timeoutSeconds, false, reboot), scenario.result);
  EXPECT_EQ(reboot, scenario.reboot);
  for (const auto& line : scenario.lines) EXPECT_TRUE(log.Contains(line)) << line;

  // No user session here: the client ran once, as the service account, with the update's arguments.
  EXPECT_EQ(executer->runAsCalls, (std::vector<int>{RunAs::User, RunAs::System}));
  const auto calls = ClientCalls();
  // Exactly one client run is expected over the whole apply.
  ASSERT_EQ(calls.size(), 1u);
  const auto client = (drive.Root() / kClickToRunFolder / "OfficeC2RClient.exe").string();
  // The command must match argument for argument, in order.
  EXPECT_EQ(calls[0], nlohmann::json({client, "/update", "user", std::string("updatetoversion=") + kTarget,
                                      "displaylevel=false", "forceappshutdown=false", "updatepromptuser=false"}));

  // A staged update makes the next scan skip the patch, and a second apply reports the reboot wait.
  if (std::string(scenario.name) == "staged") {
    EXPECT_TRUE(patcher->IsWaitingForReboot(patch));
    bool again = false;
    // The second apply returns true with the reboot flag set, and the client is not run again.
    EXPECT_TRUE(patcher->Apply(patch, scenario.timeoutSeconds, false, again));
    EXPECT_TRUE(again);
    EXPECT_EQ(ClientCalls().size(), 1u);
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Office365HandlingMode, Scenario>>& info) {
  // Names are looked up by the enum's integer value, so the array must follow the enum's order:
  // Custom 0, Skip 1, CustomKeltoPM 2, KeltoPM 3.
  constexpr const char* kModes[] = {"Custom", "Skip", "CustomKeltoPM", "KeltoPM"};
  return std::string(kModes[static_cast<int>(std::get<0>(info.param))]) + "_" + std::get<1>(info.param).name;
}

// 4 modes times 6 scenarios gives 24 cases, named like Custom_installed.
INSTANTIATE_TEST_SUITE_P(ModesAndOutcomes, Office365ClickToRunTest,
                         ::testing::Combine(::testing::Values(Office365HandlingMode::Custom,
                                                              Office365HandlingMode::CustomKeltoPM,
                                                              Office365HandlingMode::Skip,
                                                              Office365HandlingMode::KeltoPM),
                                            ::testing::ValuesIn(kScenarios)),
                         CaseName);

}  // namespace
}  // namespace halvo
