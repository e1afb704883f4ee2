/*
 * Declares the concrete Click-to-Run updater, the result types of its waits, and the fixed texts,
 * process names, client path and wait lengths it uses. After the client exits, Apply runs
 * WaitForUpdateStart, then WaitForUpdateSteps, then WaitForClickToRunProcesses, handing the last
 * one the completed flag of the steps result. ReadUpdateStatusTime has the shape of an
 * UpdateStatusReader, the function that WaitForUpdateStatusTime takes its status times from. The
 * factories return the patcher typed as IOffice365Patcher, which is what the engines see.
 */
#pragma once
// The Click-to-Run updater: recognises Office 365 patches, checks the machine, runs the
// Click-to-Run client to update Office to a patch's version and follows the update in the
// registry and the process list until it has run.
#include <array>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/settings/settings.h"
#include "common/utility/process_executer.h"
#include "common/utility/system_info_getter.h"
#include "patchers/shared/office365/office365_patcher_interface.h"
#include "patchers/shared/office365/office365_registry.h"
#include "patchers/shared/office365/office365_wait_clock.h"

namespace halvo {

using ProcessEntry = ProcessInfo;

// The outcome of waiting for one UpdateStatus: whether it was reached, and the time read last
// either way.
struct UpdateStatusTimeResult {
  bool reached = false;
  std::int64_t time = 0;  // seconds since 1970, the last value read
};

// The defaults describe a run in which nothing was seen; Apply treats an incomplete result still
// at UpdateDetectionStartTime as a blocked update.
struct UpdateStepsResult {
  UpdateStatus lastUpdated = UpdateStatus::UpdateDetectionStartTime;
  bool completed = false;
};

// Keeps the registry reader to itself and shares the executer, system info, settings and clock
// with their other owners.
class Office365Patcher : public IOffice365Patcher {
 public:
  // This form supplies the system wait clock itself.
  Office365Patcher(std::shared_ptr<ISettings> settings, std::shared_ptr<ISystemInfoGetter> systemInfo,
                   std::shared_ptr<IProcessExecuter> executer);
  Office365Patcher(std::shared_ptr<ISettings> settings, std::shared_ptr<ISystemInfoGetter> systemInfo,
                   std::shared_ptr<IProcessExecuter> executer, std::shared_ptr<office365_patcher::IWaitClock> clock);
  ~Office365Patcher() override;

  bool IsOffice365Patch(const Patch& patch) override;
  int GetCustomHandlingMode() override;
  bool Apply(const Patch& patch, std::int64_t timeoutSeconds, bool allowUI, bool& rebootRequired) override;
  bool IsWaitingForReboot(const Patch& patch) override;

  // The stages of Apply, public next to the interface: FindClickToRunProcesses feeds
  // RunPreUpdateChecks, and the title version and client path feed RunC2RClientUpdate.
  std::vector<ProcessEntry> FindClickToRunProcesses();
  bool RunPreUpdateChecks();
  std::wstring GetC2RClientPath();
  std::string GetVersionFromTitle(const std::string& title);
  bool RunC2RClientUpdate(const std::wstring& clientPath, const std::string& targetVersion, bool allowUI);

  // The waits Apply runs after the client has exited, in this order; start is the clock time taken
  // right after the client run.
  bool WaitForUpdateStart(std::int64_t start, std::int64_t previousRunTime);
  UpdateStepsResult WaitForUpdateSteps();
  bool WaitForClickToRunProcesses(std::int64_t start, std::int64_t timeoutSeconds, bool completed);
  std::int64_t ReadUpdateStatusTime(UpdateStatus status);

 private:
  // The version a patch updates to: its own version field, else the one its title names.
  std::string TargetVersion(const Patch& patch);
  // The version staged for the next reboot ("UpdatesReadyToApply"), empty when none is.
  std::string StagedVersion();

  // Created by the constructor, never passed in, and owned by this patcher alone.
  std::unique_ptr<IOffice365Registry> registry_;
  std::shared_ptr<IProcessExecuter> executer_;
  std::shared_ptr<ISystemInfoGetter> systemInfo_;
  std::shared_ptr<ISettings> settings_;
  // The source of Now() for the waits; the three-argument constructor fills it with
  // MakeSystemWaitClock().
  std::shared_ptr<office365_patcher::IWaitClock> clock_;
};

namespace office365_patcher {

// Texts the updater logs, written once.
inline constexpr std::string_view kPatchDetected = "Office365 patch detected";
// Each "{}" is filled by the logging call with the arguments it passes; here the patch title.
inline constexpr std::string_view kWaitingOnRebootSkip = "Patch[{}] skipped because it is waiting on a reboot to apply.";
inline constexpr std::string_view kUpdatesNotEnabled = "Office365 updates are not enabled.";
inline constexpr std::string_view kNoClickToRunProcess =
    "Failed to find any OfficeClickToRun.exe processes. Check if Microsoft Office Click-to-Run service is disabled";
// Not logged: RunPreUpdateChecks sends it to the distress monitor, with the pinned version, under
// kDistressCode.
inline constexpr std::string_view kPinnedVersion =
    "This machine is already configured to update to {}. It will ignore our patching and patch to that version.";
inline constexpr std::string_view kDistressCode = "OFFICE365_UPDATE";
inline constexpr std::string_view kDistressCaptureFailed = "Failed to capture distress message!";
inline constexpr std::string_view kAppsInUse =
    "The following O365 apps have been detected in use, and this update will likely need a machine reboot: {}";
inline constexpr std::string_view kAlreadyWaitingOnReboot = "{} is currently waiting on a reboot to finish patching.";
inline constexpr std::string_view kOtherVersionStaged =
    "Office365 has version '{}' waiting on a reboot to apply, not this patch's version '{}'";
inline constexpr std::string_view kTryingCustomInstall = "Trying to do a custom install of Office 365 {}";
inline constexpr std::string_view kNoClickToRun = "No ClicktoRun available";
inline constexpr std::string_view kClientNotFound =
    "Couldn't locate OfficeC2RClient.exe file. Office365 may not be installed";
inline constexpr std::string_view kNoTargetVersion =
    "The title of this office patch, {}, cannot be parsed, nor it has a version field.";
// Logged when IsDottedVersion rejects the target version, before anything is started.
inline constexpr std::string_view kTargetVersionNotAVersion =
    "The version '{}' of this office patch is not made of digits and dots; OfficeC2RClient.exe is not run.";
inline constexpr std::string_view kLastRunTime = "The last update run time was '{}'";
inline constexpr std::string_view kMetered = "This machine is on a metered connection, the update may not work";
inline constexpr std::string_view kCommandFailed = "Couldn't execute update command";
inline constexpr std::string_view kUpdateNotStarted = "The update hasn't started";
inline constexpr std::string_view kUpdateBlocked = "The update hasn't started, BlockedReason: '{}'";
inline constexpr std::string_view kUnverifiedCompletion =
    "Unable to verify the update's completion. We will wait for the process to finish to confirm.";
inline constexpr std::string_view kProcessesNotEnded = "The update process hasn't ended in time";
inline constexpr std::string_view kPatched = "Office365 was successfully patched, no restart needed!";
inline constexpr std::string_view kFailedBlocked = "Office365 failed, BlockedReason: '{}'";
inline constexpr std::string_view kStagedForReboot = "Office365 update downloaded and requested, should patch upon reboot";
inline constexpr std::string_view kFailedUnknown = "Office365 failed for unknown reason";
inline constexpr std::string_view kClientTimeout = "Timeout while waiting for OfficeC2RClient, cannot continue.";
inline constexpr std::string_view kClientExitCode = "OfficeC2RClient.exe installation failed with Exit code: {}";
inline constexpr std::string_view kStartTimeout = "Timeout while waiting for the update to start, aborting.";
inline constexpr std::string_view kWaitingFor = "Waiting for '{}'";
inline constexpr std::string_view kStepNotUpdated = "UpdateStatus '{}' not updated, last update at: '{}'";
inline constexpr std::string_view kStepUpdated = "UpdateStatus '{}' has been updated at: '{}'";
inline constexpr std::string_view kProcessRunning = "The process is running, waiting for it to finish.";
inline constexpr std::string_view kProcessesTimeout = "Timeout while waiting for the additional processes to end.";
inline constexpr std::string_view kProcessesTimeoutAborting =
    "Timeout while waiting for the additional processes to end, aborting.";

// Lower case, and compared exactly with the listed process names.
inline constexpr std::string_view kClickToRunProcessName = "officeclicktorun.exe";
// Any of these apps running only adds a warning that a reboot is likely; the update still runs.
inline constexpr std::array<std::string_view, 4> kOfficeAppProcessNames = {"winword.exe", "powerpnt.exe",
                                                                          "outlook.exe", "excel.exe"};
// Where the client lives below a program files folder.
inline constexpr std::array<std::string_view, 4> kClientRelativePath = {"Common Files", "microsoft shared",
                                                                       "ClickToRun", "officec2rclient.exe"};
// Note the trailing space; GetVersionFromTitle removes the whole prefix and then trims the rest.
inline constexpr std::string_view kTitleVersionPrefix = "Microsoft Office 365 ";

// The waits: the client run in milliseconds, the others in seconds.
inline constexpr std::int64_t kClientWaitMs = 180'000;
// kClientWaitMs is what RunC2RClientUpdate passes to the handle's Wait: 180,000 ms, or three
// minutes, the same span as kProcessLimitSeconds and kQuietPeriodSeconds.
inline constexpr std::int64_t kStartPollSeconds = 30;
inline constexpr std::int64_t kStartLimitSeconds = 300;
inline constexpr std::int64_t kStepLimitSeconds = 300;
inline constexpr std::int64_t kEarlyStepPollSeconds = 30;  // detection start and download start
inline constexpr std::int64_t kLateStepPollSeconds = 60;
// The pairs marked completed and not completed go with the completed flag that Apply passes to
// WaitForClickToRunProcesses.
inline constexpr std::int64_t kProcessPollSeconds = 5;           // steps completed
inline constexpr std::int64_t kProcessLimitSeconds = 180;        // steps completed
inline constexpr std::int64_t kQuietPollSeconds = 120;           // steps not completed
inline constexpr std::int64_t kQuietPeriodSeconds = 180;         // steps not completed

using UpdateStatusReader = std::function<std::int64_t(UpdateStatus)>;

// Returns the concrete patcher behind the interface, with the system wait clock.
std::unique_ptr<IOffice365Patcher> MakeOffice365Patcher(std::shared_ptr<ISettings> settings,
                                                        std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                        std::shared_ptr<IProcessExecuter> executer);
// As above, but with the caller's clock for every wait.
std::unique_ptr<IOffice365Patcher> MakeOffice365Patcher(std::shared_ptr<ISettings> settings,
                                                        std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                        std::shared_ptr<IProcessExecuter> executer,
                                                        std::shared_ptr<IWaitClock> clock);

// The title names an Office 365 / Microsoft 365 product.
bool IsOffice365Title(const Patch& patch);
// One or more groups of decimal digits joined by single dots: the only text that reaches the
// client's command line.
bool IsDottedVersion(std::string_view text);

// Status times come only from reader, so ReadUpdateStatusTime or any function of that shape can
// feed it; time comes from the clock passed here, not from a patcher's clock_.
UpdateStatusTimeResult WaitForUpdateStatusTime(std::int64_t timeoutSeconds, std::int64_t reference,
                                               std::int64_t intervalSeconds, const UpdateStatusReader& reader,
                                               UpdateStatus step, IWaitClock& clock);

// A path below a folder whose components may differ in letter case from the names given, as
// names on Windows do. Empty when nothing of that name exists.
std::filesystem::path FindPathIgnoringCase(const std::filesystem::path& folder,
                                           const std::vector<std::string_view>& components);

}  // namespace office365_patcher
}  // namespace halvo
