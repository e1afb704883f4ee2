// Program entry: one command from its command line to its result file and exit code.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_line.h"
#include "cli/composition_root.h"
#include "cli/halvo_paths.h"
#include "cli/output_boundary/output_storage.h"
#include "cli/startup.h"
#include "cli/use_cases/halvo_cli.h"
#include "common/logger/logger.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/settings/settings.h"
#include "common/storage/db_builder.h"
#include "common/utility/heap_tuning.h"
#include "common/utility/string_utils.h"
#include "platform/file_modes.h"
#include "platform/signals.h"
#include "version.h"

namespace halvo {
namespace {

// The division id signs the run's requests to the patching service, so the log shows only
// enough of it to tell divisions apart.
constexpr std::size_t kDivisionIdShownChars = 8;
constexpr std::string_view kElided = "\u2026";

std::string ShortDivisionId(const std::string& divisionUid) {
  if (divisionUid.empty()) return {};
  return divisionUid.substr(0, std::min(kDivisionIdShownChars, divisionUid.size() / 2)) + std::string(kElided);
}

std::string CallText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) text += argument + " ";
  return text;
}

void ReportFips(const HalvoPaths& paths) {
  const auto fips = startup::LoadFipsConfiguration(string_utils::WideToUtf8(paths.AgentInstallPath()));
  if (fips) {
    HALVO_LOG_INFO("FIPS Module was Initialized");
  } else if (fips.error().code() == std::errc::no_such_file_or_directory) {
    HALVO_LOG_INFO("FIPS Module is not enabled");
  } else {
    HALVO_LOG_ERROR("FIPS Module was found, but not initialized: {}", fips.error().what());
  }
}

// The engines, the CA bundle and the FIPS configuration are looked for in the agent's install
// folder; a setting that leads nowhere is told at start, not by their failures later.
void ReportAgentInstallFolder(const HalvoPaths& paths, const std::string& location) {
  if (location.empty()) return;
  const auto& folder = paths.AgentInstallPath();
  if (folder.empty()) {
    HALVO_LOG_WARN("The agent's install folder [{}] is neither a Windows path with a drive letter nor an absolute path; "
                   "it is not used",
                   location);
    return;
  }
  const auto narrow = string_utils::WideToUtf8(folder);
  std::error_code error;
  if (!std::filesystem::is_directory(narrow, error)) {
    HALVO_LOG_WARN("The agent's install folder [{}] names the folder [{}], which is not an existing folder", location,
                   narrow);
  }
}

// False when an import failed; the builder has logged why.
bool ImportDocuments(const HalvoPaths& paths, const CliRequest& request, const std::string& divisionUid) {
  const auto& policyPath = request.app.policyPath;
  const auto& osConfigPath = request.os.osConfigPath;
  if (policyPath.empty() && osConfigPath.empty()) return true;
  auto builder = db_builder::MakeDBBuilder(paths.PatchingDbPath());
  if (!builder->CreateDatabase()) return false;
  if (!policyPath.empty() && !builder->ImportPolicyFromFile(policyPath, divisionUid)) return false;
  if (!osConfigPath.empty() && !builder->ImportOsPatchingConfigFromFile(osConfigPath, divisionUid)) return false;
  return true;
}

std::unique_ptr<IOutputBoundary> RunCommand(HalvoCLI& cli, const CliRequest& request) {
  switch (request.command) {
    case CommandType::Download: return cli.Download(request.monTime, request.app.clearCache);
    case CommandType::Apply: return cli.Apply(request.monTime);
    case CommandType::Scan: return cli.Scan(request.monTime);
    case CommandType::List: return cli.List(request.monTime);
    case CommandType::Upgrade: return cli.Upgrade(request.monTime);
    case CommandType::OsScan: return cli.OsScan(request.monTime);
    case CommandType::OsApply: return cli.OsApply(request.monTime);
  }
  HALVO_LOG_ERROR("Received unsupported Halvo command");
  return nullptr;
}

int Run(const std::vector<std::string>& arguments, const CliRequest& request) {
  // Declared in reverse order of release: the watchdog goes first, the root after the paths.
  CompositionRoot root(arguments.empty() ? std::string() : arguments.front(), request);
  std::shared_ptr<HalvoPaths> paths = root.GetHalvoPaths();
  auto& settings = root.GetSettings();
  startup::InitLogger(paths->LogFilePath(), settings->IsInternalEnvironment());
  const auto watchdog = parent_mutex_watchdog::MakeParentWatchDog(request.watchParent);
  watchdog->Start();
  const std::string divisionUid = settings->DivisionUid();

  HALVO_LOG_INFO("Call = [{}]", CallText(arguments));
  HALVO_LOG_INFO("Version = [{}] ({})", cli::kVersionText, cli::kSourceRevisionText);
  HALVO_LOG_INFO("Build = [{}] ({})", build::kVersion, build::kRevision);
  HALVO_LOG_INFO("DivisionUID = [{}]", ShortDivisionId(divisionUid));
  HALVO_LOG_INFO(L"StoragePath = [{}]", paths->PatchingDbPath());
  ReportAgentInstallFolder(*paths, settings->Location());

  try {
    ReportFips(*paths);
    if (!ImportDocuments(*paths, request, divisionUid)) return 1;
    cli::DelayStartup(settings);
    const std::shared_ptr<IOutputBoundary> report = RunCommand(*root.GetHalvoCLI(), request);
    if (!report) {
      HALVO_LOG_ERROR("The command returned no result");
      return 1;
    }
    HALVO_LOG_INFO("Result: '{}'", report->ToJson());
    // The agent reads exit 0 as "this run's result file is there".
    const int exitCode = root.GetOutputStorage()->Save(report) ? 0 : 1;
    root.LeavePolicyToProcessEnd();
    return exitCode;
  } catch (const std::exception& error) {
    HALVO_LOG_ERROR("Failed to execute KeltoHalvo, exception: [{}]", error.what());
    return 1;
  }
}

}  // namespace
}  // namespace halvo

int main(int argc, char* argv[]) {
  // Before anything is created: no folder or file of ours may come out world-writable.
  halvo::platform::FixCreationMask();
  halvo::platform::IgnoreFileSizeSignal();
  // A refusal only costs import speed with very large policies.
  halvo::heap_tuning::KeepLargeBuffersInHeap();
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto request = halvo::cli::ParseCommandLine(argc, argv);
  if (!request) return 1;
  // The steps before the guarded part (root, paths, logger, watchdog) raise nothing in normal
  // operation; if one does, it is reported the same way.
  try {
    return halvo::Run(arguments, *request);
  } catch (const std::exception& error) {
    HALVO_LOG_ERROR("Failed to execute KeltoHalvo, exception: [{}]", error.what());
    return 1;
  }
}
