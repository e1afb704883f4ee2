/*
 * Decides which patches go through Click-to-Run and carries out their update. IsOffice365Patch and
 * IsWaitingForReboot answer an engine from the patch title, the configured handling mode and the
 * version staged in the registry. Apply runs a fixed sequence: the staged-version checks, the
 * machine checks, locating the client, deriving and validating the target version, running the
 * client, the waits for the update's start, steps and processes, and finally a comparison of the
 * installed and requested versions. Registry reads go through registry_, process listing and
 * starting through executer_, folder and network questions through systemInfo_, and time through
 * clock_.
 */
#include "patchers/shared/office365/office365_patcher.h"

#include <algorithm>
#include <cctype>
#include <locale>
#include <regex>

#include <fmt/format.h>

#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/utility/string_utils.h"

namespace halvo {
namespace {

using namespace office365_patcher;

// Each name is matched as a substring anywhere in the title, ignoring case, so "Microsoft 365 Apps
// for enterprise" qualifies.
constexpr std::string_view kTitleNames[] = {"Office 365", "Office365", "Microsoft 365", "Microsoft365"};

// Lowers both strings byte by byte; the unsigned char parameter keeps bytes above 127 from
// reaching tolower as negative values, which would be undefined behaviour.
bool ContainsIgnoringCase(const std::string& text, std::string_view part) {
  const auto lower = [](std::string value) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value;
  };
  return lower(text).find(lower(std::string(part))) != std::string::npos;
}

// Built once, on the first call, and reused. Matches titles that begin with "Office" directly
// followed by one of the years, in any case: "office2019 ProPlus" matches, while "Office 2019"
// (space) and "Office20190" (no word boundary after the year) do not.
const std::regex& TitleExpression() {
  static const std::regex expression("^Office(2016|2019|2021|2024)\\b",
                                     std::regex_constants::ECMAScript | std::regex_constants::icase);
  return expression;
}

}  // namespace

namespace office365_patcher {

// The name list is tried first; the regular expression runs only when no name matches.
bool IsOffice365Title(const Patch& patch) {
  const auto& title = patch.GetTitle();
  for (const auto name : kTitleNames) {
    if (ContainsIgnoringCase(title, name)) return true;
  }
  return std::regex_search(title, TitleExpression());
}

// Traces: "16.0.17328.20184" and a lone group such as "16" pass; "", ".16", "16.", "16..0" and
// "16.0a" fail. previous starts as '.', but the front check has already ruled out a leading dot.
bool IsDottedVersion(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '.';
  for (const char c : text) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    previous = c;
  }
  return true;
}

// Uses the three-argument constructor, which supplies the system wait clock.
std::unique_ptr<IOffice365Patcher> MakeOffice365Patcher(std::shared_ptr<ISettings> settings,
                                                        std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                        std::shared_ptr<IProcessExecuter> executer) {
  return std::make_unique<Office365Patcher>(std::move(settings), std::move(systemInfo), std::move(executer));
}

// Lets the caller supply the clock whose Now() the waits read.
std::unique_ptr<IOffice365Patcher> MakeOffice365Patcher(std::shared_ptr<ISettings> settings,
                                                        std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                        std::shared_ptr<IProcessExecuter> executer,
                                                        std::shared_ptr<IWaitClock> clock) {
  return std::make_unique<Office365Patcher>(std::move(settings), std::move(systemInfo), std::move(executer),
                                            std::move(clock));
}

}  // namespace office365_patcher

Office365Patcher::Office365Patcher(std::shared_ptr<ISettings> settings, std::shared_ptr<ISystemInfoGetter> systemInfo,
                                   std::shared_ptr<IProcessExecuter> executer)
    : Office365Patcher(std::move(settings), std::move(systemInfo), std::move(executer), MakeSystemWaitClock()) {}

// The registry reader is always created here; only the other collaborators are passed in.
Office365Patcher::Office365Patcher(std::shared_ptr<ISettings> settings, std::shared_ptr<ISystemInfoGetter> systemInfo,
                                   std::shared_ptr<IProcessExecuter> executer,
                                   std::shared_ptr<office365_patcher::IWaitClock> clock)
    : registry_(std::make_unique<Office365Registry>()),
      executer_(std::move(executer)),
      systemInfo_(std::move(systemInfo)),
      settings_(std::move(settings)),
      clock_(std::move(clock)) {}

// Releases settings, system info, executer and registry in that order; clock_ is left to the
// implicit member destruction.
Office365Patcher::~Office365Patcher() {
  settings_.reset();
  systemInfo_.reset();
  executer_.reset();
  registry_.reset();
}

// kPatchDetected is logged for every Office 365 title, even when the answer is then false because
// the patch is not of patch type or the mode is neither Custom nor CustomKeltoPM.
bool Office365Patcher::IsOffice365Patch(const Patch& patch) {
  if (!IsOffice365Title(patch)) return false;
  HALVO_LOG_INFO(kPatchDetected);
  if (!patch.IsPatch()) return false;
  // The settings are asked on each call rather than once at construction.
  const int mode = GetCustomHandlingMode();
  return mode == static_cast<int>(Office365HandlingMode::Custom) ||
         mode == static_cast<int>(Office365HandlingMode::CustomKeltoPM);
}

int Office365Patcher::GetCustomHandlingMode() { return static_cast<int>(settings_->Office365Handling().mode); }

std::string Office365Patcher::StagedVersion() {
  const auto staged = string_utils::WideToUtf8(registry_->ReadClickToRunValue(std::wstring(office365_registry::kUpdatesKey),
                                                                              L"UpdatesReadyToApply"));
  // Click-to-Run leaves a flag such as "1" or "true" here at times; only a version counts.
  if (staged.size() > 1 && staged.find('.') != std::string::npos) return staged;
  return {};
}

// The version field wins over the title; with both empty the result is empty, which Apply rejects.
std::string Office365Patcher::TargetVersion(const Patch& patch) {
  if (!patch.GetAvailableVersion().empty()) return patch.GetAvailableVersion();
  return GetVersionFromTitle(patch.GetTitle());
}

bool Office365Patcher::IsWaitingForReboot(const Patch& patch) {
  // The title check comes first, so a patch that is not Office 365 never causes a registry read.
  if (!IsOffice365Title(patch)) return false;
  const auto staged = StagedVersion();
  // Only the patch's own version waits for the reboot; another staged version does not
  // deliver this patch.
  if (staged.empty() || staged != TargetVersion(patch)) return false;
  HALVO_LOG_WARN(kWaitingOnRebootSkip, patch.GetTitle());
  return true;
}

std::vector<ProcessEntry> Office365Patcher::FindClickToRunProcesses() {
  std::vector<ProcessEntry> found;
  for (auto& process : executer_->ListProcesses()) {
    // The comparison is exact and case-sensitive against the lower-case kClickToRunProcessName.
    if (process.name == kClickToRunProcessName) found.push_back(std::move(process));
  }
  return found;
}

// Only a missing Click-to-Run process fails the checks; disabled updates, a pinned version and
// open Office apps are only logged or reported, and the update still goes ahead.
bool Office365Patcher::RunPreUpdateChecks() {
  if (!registry_->AreUpdatesEnabled()) HALVO_LOG_DEBUG(kUpdatesNotEnabled);

  if (FindClickToRunProcesses().empty()) {
    HALVO_LOG_WARN(kNoClickToRunProcess);
    return false;
  }

  const auto pinned = registry_->GetUpdateToVersion();
  if (!pinned.empty()) {
    // Reporting the pinned version is best effort: any exception from the distress monitor is
    // logged and swallowed.
    try {
      DistressMonitor::Instance().Capture(kDistressError, kDistressCode,
                                          fmt::format(kPinnedVersion, string_utils::WideToUtf8(pinned)));
    } catch (...) {
      HALVO_LOG_FATAL(kDistressCaptureFailed);
    }
  }

  // The processes are listed again here; every running instance is added with a trailing ", ", so
  // two Word processes and Excel give "winword.exe, winword.exe, excel.exe, ".
  std::string appsInUse;
  for (const auto& process : executer_->ListProcesses()) {
    if (std::find(kOfficeAppProcessNames.begin(), kOfficeAppProcessNames.end(), process.name) !=
        kOfficeAppProcessNames.end()) {
      appsInUse += process.name + ", ";
    }
  }
  if (!appsInUse.empty()) HALVO_LOG_WARN(kAppsInUse, appsInUse);
  return true;
}

std::wstring Office365Patcher::GetC2RClientPath() {
  const std::vector<std::string_view> parts(kClientRelativePath.begin(), kClientRelativePath.end());
  // The 64-bit program files folder is tried before the other one; the first folder holding the
  // client wins, and the result is empty when neither does.
  for (const auto& folder : {systemInfo_->GetProgramFiles64Folder(), systemInfo_->GetProgramFilesFolder()}) {
    const auto path = FindPathIgnoringCase(folder, parts);
    if (!path.empty()) return path.wstring();
  }
  return {};
}

// Removes the first occurrence of the prefix and trims whitespace from both ends of what is left:
// "Microsoft Office 365 16.0.17328.20184 " gives "16.0.17328.20184". Text in front of the prefix
// is kept.
std::string Office365Patcher::GetVersionFromTitle(const std::string& title) {
  const auto at = title.find(kTitleVersionPrefix);
  if (at == std::string::npos) return {};
  std::string rest = title;
  rest.erase(at, kTitleVersionPrefix.size());
  const std::locale locale;
  const auto isSpace = [&locale](char c) { return std::isspace(c, locale); };
  const auto first = std::find_if_not(rest.begin(), rest.end(), isSpace);
  const auto last = std::find_if_not(rest.rbegin(), rest.rend(), isSpace).base();
  // When only whitespace remains, first ends at the end and last at the start, so the comparison
  // yields an empty string instead of an invalid range.
  return first < last ? std::string(first, last) : std::string();
}

// The client updates the user's installation to exactly targetVersion and never forces Office apps
// to close; allowUI sets both the display level and the user prompt.
bool Office365Patcher::RunC2RClientUpdate(const std::wstring& clientPath, const std::string& targetVersion,
                                          bool allowUI) {
  const std::wstring ui = allowUI ? L"true" : L"false";
  const std::vector<std::wstring> arguments = {
      clientPath,
      L"/update",
      L"user",
      L"updatetoversion=" + string_utils::WidenAscii(targetVersion),
      L"displaylevel=" + ui,
      L"forceappshutdown=false",
      L"updatepromptuser=" + ui,
  };
  auto started = executer_->Start(arguments, RunAs::User);
  // Only the NoActiveUserSession error leads to a second start as System; any other start error,
  // or an empty handle, returns false.
  if (!started && started.error() == StartError::NoActiveUserSession) started = executer_->Start(arguments, RunAs::System);
  if (!started || !*started) return false;
  std::unique_ptr<ProcessHandle> handle = std::move(*started);
  // The client is left running on a time-out; only our handle goes.
  if (!handle->Wait(kClientWaitMs)) {
    HALVO_LOG_ERROR(kClientTimeout);
    return false;
  }
  // The cast to a signed 32-bit value makes codes with the high bit set log as negative numbers.
  const auto exitCode = static_cast<std::int32_t>(handle->GetExitCode());
  if (exitCode != 0) {
    HALVO_LOG_ERROR(kClientExitCode, exitCode);
    return false;
  }
  return true;
}

bool Office365Patcher::Apply(const Patch& patch, std::int64_t timeoutSeconds, bool allowUI, bool& rebootRequired) {
  // The reboot check comes first, so a patch whose version is already staged succeeds without any
  // client run.
  if (IsWaitingForReboot(patch)) {
    HALVO_LOG_INFO(kAlreadyWaitingOnReboot, patch);
    // The patch's version is staged; it is installed once the machine restarts.
    rebootRequired = true;
    return true;
  }
  // Reached only when the staged version differs from the target, since an equal one returned
  // above; the client is then never run.
  if (const auto staged = StagedVersion(); !staged.empty()) {
    HALVO_LOG_ERROR(kOtherVersionStaged, staged, TargetVersion(patch));
    return false;
  }

  HALVO_LOG_INFO(kTryingCustomInstall, patch);
  if (!RunPreUpdateChecks()) {
    HALVO_LOG_ERROR(kNoClickToRun);
    return false;
  }

  const auto clientPath = GetC2RClientPath();
  if (clientPath.empty()) {
    HALVO_LOG_WARN(kClientNotFound);
    return false;
  }

  // Computed again after IsWaitingForReboot; it is empty only when neither the version field nor
  // the title yields a version.
  const auto targetVersion = TargetVersion(patch);
  if (targetVersion.empty()) {
    HALVO_LOG_ERROR(kNoTargetVersion, patch.GetTitle());
    return false;
  }
  // Policy text reaches the client's command line only as a version.
  if (!IsDottedVersion(targetVersion)) {
    HALVO_LOG_ERROR(kTargetVersionNotAVersion, targetVersion);
    return false;
  }

  // Read before the client runs and handed to WaitForUpdateStart as the previous run time.
  const auto lastRunTime = registry_->GetUpdateDetectionLastRunTime();
  HALVO_LOG_INFO(kLastRunTime, UpdateTimeToText(lastRunTime));
  registry_->LogState();

  // A metered connection only warns; an unknown answer (empty optional) is treated as not metered.
  if (const auto metered = systemInfo_->IsMeteredConnection(); metered && *metered) HALVO_LOG_WARN(kMetered);

  if (!RunC2RClientUpdate(clientPath, targetVersion, allowUI)) {
    HALVO_LOG_ERROR(kCommandFailed);
    return false;
  }
  // Taken after the client has exited; both WaitForUpdateStart and WaitForClickToRunProcesses
  // receive it.
  const auto start = clock_->Now();

  if (!WaitForUpdateStart(start, lastRunTime)) {
    HALVO_LOG_ERROR(kUpdateNotStarted);
    return false;
  }

  const auto steps = WaitForUpdateSteps();
  if (!steps.completed) {
    // Steps that stopped at UpdateDetectionStartTime are taken as a blocked update and fail; any
    // later stopping point falls through to the process wait.
    if (steps.lastUpdated == UpdateStatus::UpdateDetectionStartTime) {
      HALVO_LOG_ERROR(kUpdateBlocked, registry_->GetBlockedReason());
      return false;
    }
    HALVO_LOG_WARN(kUnverifiedCompletion);
  }

  if (!WaitForClickToRunProcesses(start, timeoutSeconds, steps.completed)) {
    HALVO_LOG_ERROR(kProcessesNotEnded);
    return false;
  }

  registry_->LogState();
  // Outcomes are checked in this order: installed equals target means success with no reboot; else
  // any blocked reason means failure; else requested equals target means staged for reboot.
  // Versions are compared as exact strings.
  const auto installed = string_utils::WideToUtf8(registry_->GetOfficePackageVersion());
  const auto requested = string_utils::WideToUtf8(registry_->GetRequestedVersion());
  if (installed == targetVersion) {
    HALVO_LOG_INFO(kPatched);
    return true;
  }
  if (const auto blocked = registry_->GetBlockedReason(); !blocked.empty()) {
    HALVO_LOG_ERROR(kFailedBlocked, blocked);
    return false;
  }
  if (requested == targetVersion) {
    HALVO_LOG_INFO(kStagedForReboot);
    rebootRequired = true;
    return true;
  }
  HALVO_LOG_ERROR(kFailedUnknown);
  return false;
}

}  // namespace halvo
