/*
 * Runs the KeltoWPM tool to scan for patches or apply them, then reads the JSON report the tool
 * writes to its output file. Scan and Apply only wrap ScanPatches and ApplyPatches, turning any
 * thrown exception (a failed read, a parse error) into a code 1 result. Both paths follow the same
 * order: stop if agentAlive is false, refuse a relative tool path, delete the old output file, run
 * the tool, then read the report under its key. Apply first stores the joined patch ids under a
 * clock-derived token and passes that token to the tool as --run_token.
 */
#include "patchers/keltowpm/keltowpm_patcher_adaptor.h"

#include <chrono>
#include <tuple>
#include <unordered_map>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/xchar.h>
#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/utility/json_utils.h"
#include "common/utility/string_utils.h"
#include "patchers/keltowpm/keltowpm_exit_codes.h"
#include "patchers/keltowpm/keltowpm_reports.h"

namespace halvo::keltowpm {
namespace {

using nlohmann::json;

std::wstring Decimal(std::int64_t value) { return std::to_wstring(value); }

std::string Narrow(const std::wstring& text) { return string_utils::WideToUtf8(text); }

// A report of an earlier run must never be read as this run's.
void RemoveStaleOutput(const std::wstring& path) {
  std::error_code error;
  // This overload reports failure through the error code and does not throw. An absent file
  // returns false with no error, so only a real failure is logged.
  std::filesystem::remove(std::filesystem::path(Narrow(path)), error);
  if (error) HALVO_LOG_WARN("Failed to remove old output file [{}]: {}", Narrow(path), error.message());
}

// Keeps the low 32 bits and reinterprets them as signed. For example, 0x1'0000'0005 seconds gives
// 5, and 0xFFFFFFFF gives -1.
std::int32_t TokenFromSeconds(std::int64_t seconds) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFu));
}

std::int32_t NextToken(std::int32_t token) {
  // The increment is done unsigned so it wraps without overflow: 0x7FFFFFFF becomes INT32_MIN, and
  // -1 becomes 0.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(token) + 1u);
}

}  // namespace

struct PatcherAdaptor::Report {
  std::int32_t code = 0;
  std::string message;
  // When code is not 0, this stays empty and message carries the reason.
  json value;  // the report object when code is 0
};

PatcherAdaptor::PatcherAdaptor(std::shared_ptr<IFile> file, std::shared_ptr<ISettings> settings,
                               std::shared_ptr<Paths> paths, std::shared_ptr<IProcessExecuter> executer,
                               std::shared_ptr<IStorage> storage, Clock clock)
    : paths_(std::move(paths)),
      settings_(std::move(settings)),
      file_(std::move(file)),
      executer_(std::move(executer)),
      storage_(std::move(storage)),
      clock_(std::move(clock)) {
  HALVO_LOG_INFO("The [{}] patcher was constructed", kEngineName);
  HALVO_LOG_INFO("[{}] output scan file [{}]", kEngineName, Narrow(paths_->GetScanOutputPath()));
  HALVO_LOG_INFO("[{}] output apply file [{}]", kEngineName, Narrow(paths_->GetApplyOutputPath()));
}

std::vector<std::wstring> PatcherAdaptor::BuildApplyCommand(std::int32_t runToken) {
  std::vector<std::wstring> command = {paths_->GetExecutablePath(), L"-a",
                                       L"--storage-file",          paths_->GetDatabasePath(),
                                       L"--output-file",           paths_->GetApplyOutputPath(),
                                       L"-l",                      paths_->GetLogDirectory()};
  // "--qa" is added only in the internal environment. It comes right after the log directory and
  // before the error-file options.
  if (settings_->IsInternalEnvironment()) command.emplace_back(L"--qa");
  // --mon-time is the clock's value when the command is built, in seconds when made by
  // MakePatcherAdaptor.
  command.insert(command.end(), {L"--error-file-location", paths_->GetOutputDirectory(), L"--ms", L"--run_token",
                                 Decimal(runToken), L"--mon-time", Decimal(clock_())});
  return command;
}

std::vector<std::wstring> PatcherAdaptor::BuildScanCommand() {
  std::vector<std::wstring> command = {paths_->GetExecutablePath(), L"-s", L"--storage-file", paths_->GetDatabasePath(),
                                       L"--output-file", paths_->GetScanOutputPath()};
  if (settings_->IsInternalEnvironment()) command.emplace_back(L"--qa");
  command.insert(command.end(), {L"--error-file-location", paths_->GetOutputDirectory(), L"-l",
                                 paths_->GetLogDirectory(), L"--ms", L"--mon-time", Decimal(clock_())});
  return command;
}

std::optional<std::pair<std::int32_t, std::string>> PatcherAdaptor::RefuseRelativeToolPath() {
  const auto tool = Narrow(paths_->GetExecutablePath());
  // Returning nullopt lets the caller go on. Any other result is a (code, message) pair that the
  // caller copies into its result unchanged.
  if (std::filesystem::path(tool).is_absolute()) return std::nullopt;
  auto message = fmt::format(fmt::runtime(kToolPathRefusedMessage), tool);
  HALVO_LOG_ERROR("{}", message);
  return std::pair{kToolPathRefusedCode, std::move(message)};
}

std::optional<std::pair<std::int32_t, std::string>> PatcherAdaptor::RunTool(const std::vector<std::wstring>& command,
                                                                            std::int32_t& exitCode) {
  HALVO_LOG_INFO("Running [{}]", Narrow(process_executer::BuildCommandLine(command)));
  exitCode = executer_->Execute(command);
  // A timeout is checked before the exit code, so it always reads as code 1 whatever the process
  // returned.
  if (executer_->HasTimedOut()) return std::pair{1, std::string(kTimedOutMessage)};
  // -1000 counts as success. exitCode still reaches the caller through the out-parameter, so Apply
  // can tell a pending reboot apart.
  if (exitCode != kWpmSuccess && exitCode != kWpmSuccessRebootExpected) {
    return std::pair{exitCode, std::string(GetWpmErrorMessage(exitCode))};
  }
  return std::nullopt;
}

PatcherAdaptor::Report PatcherAdaptor::ReadReport(const std::wstring& path, std::string_view reportKey) {
  const auto narrowPath = Narrow(path);
  const auto text = file_->ReadAll(std::filesystem::path(narrowPath));
  // This runs before parsing. Like json::parse, it can throw, and the exception is turned into a
  // failed result by Scan or Apply.
  json_utils::CheckDocumentNesting(text);
  auto document = json::parse(text);
  // A JSON null, an empty object or an empty array counts as unreadable. Any other document goes
  // on to the key check.
  if (document.is_null() || (document.is_structured() && document.empty())) {
    return {1, fmt::format(fmt::runtime(kUnreadableFileMessage), narrowPath), {}};
  }
  // A tool that wrote no report this run has not told us anything: that is a failure.
  if (!document.is_object() || !document.contains(reportKey) || document.at(reportKey).is_null()) {
    return {1, fmt::format(fmt::runtime(kNoReportMessage), reportKey, narrowPath), {}};
  }
  // The key's value is moved out of the parsed document, so it is not copied.
  return {0, {}, std::move(document.at(reportKey))};
}

ScanResult PatcherAdaptor::Scan(const PolicyPatchMap& patches) {
  try {
    return ScanPatches(patches);
  } catch (const std::exception& e) {
    ScanResult failed;
    failed.code = 1;
    failed.message = fmt::format("Failed to scan, error: [{}]", e.what());
    HALVO_LOG_ERROR("{}", failed.message);
    return failed;
  }
}

ScanResult PatcherAdaptor::ScanPatches(const PolicyPatchMap& patches) {
  ScanResult result;
  // The command, and so its --mon-time, is built before the abort check.
  const auto command = BuildScanCommand();
  if (!agentAlive.load()) {
    result.code = 1;
    result.message = kAbortedMessage;
    return result;
  }
  if (auto refusal = RefuseRelativeToolPath()) {
    std::tie(result.code, result.message) = std::move(*refusal);
    return result;
  }
  RemoveStaleOutput(paths_->GetScanOutputPath());
  std::int32_t exitCode = 0;
  if (auto failure = RunTool(command, exitCode)) {
    std::tie(result.code, result.message) = std::move(*failure);
    return result;
  }
  auto report = ReadReport(paths_->GetScanOutputPath(), kScanReportKey);
  if (report.code != 0) {
    result.code = report.code;
    result.message = std::move(report.message);
    return result;
  }
  return ParseScanReport(report.value, patches);
}

ApplyResult PatcherAdaptor::Apply(const std::vector<PatchReportEntry>& entries) {
  try {
    return ApplyPatches(entries);
  } catch (const std::exception& e) {
    ApplyResult failed;
    failed.code = 1;
    failed.message = fmt::format("Failed to apply, error: [{}]", e.what());
    HALVO_LOG_ERROR("{}", failed.message);
    return failed;
  }
}

ApplyResult PatcherAdaptor::ApplyPatches(const std::vector<PatchReportEntry>& entries) {
  ApplyResult result;
  // No entries means nothing runs and the default-constructed result is returned.
  if (entries.empty()) return result;
  if (!agentAlive.load()) {
    result.code = 1;
    result.message = kAbortedMessage;
    return result;
  }
  // Refused before the patch list is stored, so that no run is left waiting in the database.
  if (auto refusal = RefuseRelativeToolPath()) {
    std::tie(result.code, result.message) = std::move(*refusal);
    return result;
  }
  std::vector<std::string> uids;
  std::unordered_map<std::string, PatchOperationResult> refused;
  for (const auto& entry : entries) {
    const auto& patch = entry.patch;
    // Ids are later joined with kUidSeparator, so an id that contains it could not be split back
    // apart. Such an id is recorded as failed instead of sent. try_emplace keeps only the first
    // entry of a duplicate id.
    if (patch.id.find(kUidSeparator) != std::string::npos) {
      HALVO_LOG_ERROR("Patch [{}] refused: {}", patch.id, kRefusedUidMessage);
      refused.try_emplace(patch.id, PatchError(kRefusedUidCode, std::string(kRefusedUidMessage)),
                          static_cast<int>(ApprovalStatus::Failed), static_cast<int>(PatchLibrary::KeltoWpm), patch,
                          false, nullptr, std::string(), std::string());
      continue;
    }
    uids.push_back(patch.id);
  }
  // When every id was refused, the tool does not run. The result carries only the refusals, with
  // the default code.
  if (uids.empty()) {
    result.payload = std::move(refused);
    return result;
  }
  const auto token = SaveInstallGuids(uids);
  if (!token) {
    result.code = 1;
    result.message = kSaveGuidsFailedMessage;
    return result;
  }
  // The old report is removed only once the run parameters are saved, just before the tool starts.
  RemoveStaleOutput(paths_->GetApplyOutputPath());
  std::int32_t exitCode = 0;
  if (auto failure = RunTool(BuildApplyCommand(*token), exitCode)) {
    std::tie(result.code, result.message) = std::move(*failure);
    return result;
  }
  auto report = ReadReport(paths_->GetApplyOutputPath(), kApplyReportKey);
  if (report.code != 0) {
    result.code = report.code;
    result.message = std::move(report.message);
    return result;
  }
  // A reboot is pending exactly when the tool exited with -1000.
  result = ParseApplyReport(report.value, entries, exitCode == kWpmSuccessRebootExpected);
  // try_emplace leaves any entry the report parse already made for a uid.
  for (auto& [uid, outcome] : refused) result.payload.try_emplace(uid, std::move(outcome));
  return result;
}

std::optional<std::int32_t> PatcherAdaptor::SaveInstallGuids(const std::vector<std::string>& uids) {
  // Without a database the tool would run without its patch list: it is not started then.
  if (!storage_->Open()) return std::nullopt;
  auto store = storage_->GetRunParametersStorage();
  if (!store) return std::nullopt;
  // The first candidate token is the current clock value cut to 32 bits.
  std::int32_t token = TokenFromSeconds(clock_());
  // A run of the same second is already stored: take the next free token.
  while (!store->GetRunParameters(token).empty()) token = NextToken(token);
  std::string joined;
  // For example, uids {"a", "b"} join to "a", the separator, then "b". There is no leading or
  // trailing separator.
  for (const auto& uid : uids) {
    if (!joined.empty()) joined += kUidSeparator;
    joined += uid;
  }
  // Failing to add the run or to save the database returns nullopt, which ApplyPatches reports as
  // kSaveGuidsFailedMessage.
  if (!store->AddRun(token, RunParameter{std::string(kInstallGuidsParameter), joined, std::string(kRunTool)})) {
    return std::nullopt;
  }
  if (!storage_->Save()) return std::nullopt;
  // The token returned is the one from store->SavedToken, not necessarily the local value.
  return store->SavedToken(token);
}

}  // namespace halvo::keltowpm

namespace halvo::keltowpm_patcher_adaptor {

std::unique_ptr<IPatcher> MakePatcherAdaptor(std::shared_ptr<IFile> file, std::shared_ptr<ISettings> settings,
                                             std::shared_ptr<keltowpm::Paths> paths,
                                             std::shared_ptr<IProcessExecuter> executer,
                                             std::shared_ptr<keltowpm::IStorage> storage) {
  // Whole seconds of std::chrono::system_clock since its epoch. This value feeds both --mon-time
  // and the run token.
  keltowpm::Clock clock = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return std::make_unique<keltowpm::PatcherAdaptor>(std::move(file), std::move(settings), std::move(paths),
                                                    std::move(executer), std::move(storage), std::move(clock));
}

}  // namespace halvo::keltowpm_patcher_adaptor
