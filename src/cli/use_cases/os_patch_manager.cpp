/*
 * Runs OS patch scanning and applying through an IOSPatcher source and reports every outcome as a
 * code and message instead of throwing. Scan asks the source for its patches and gives each one a
 * status from the OsPatchingConfig. Apply follows a fixed path: a pre-apply scan, then only the
 * approved entries, then narrowing by the stored apply-now list when that list is non-empty, then
 * the source's apply, then a post-apply scan. The post-apply scan is compared with the first scan
 * to log patches that were installed as dependencies. Exceptions from scanning and applying are
 * caught and turned into code 1.
 */
#include "cli/use_cases/os_patch_manager.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "cli/halvo_paths.h"
#include "cli/qa/qa_custom_error.h"
#include "cli/use_cases/patch_storage.h"
#include "common/data/os_patching_config.h"
#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/settings/settings.h"

namespace halvo {
namespace {

using patch_types::kApproved;
using patch_types::kRejected;
using patch_types::kInstalled;
using patch_storage::kApplyNowReadError;

// Every early exit goes through this, so a failed report always carries an empty payload and never
// partial entries.
OSPatchReport FailedReport(std::int32_t code, std::string message) { return OSPatchReport{code, std::move(message), {}}; }

}  // namespace

OSPatchManager::OSPatchManager(std::shared_ptr<IOSPatcher> source, std::shared_ptr<IPatchStorage> patchStorage,
                               std::shared_ptr<ISettings> settings, std::shared_ptr<HalvoPaths> paths)
    : source_(std::move(source)),
      patchStorage_(std::move(patchStorage)),
      settings_(std::move(settings)),
      paths_(std::move(paths)) {}

OSPatchReport OSPatchManager::Scan(const OsPatchingConfig& config) {
  OSPatchReport report;
  try {
    HALVO_LOG_INFO("Scanning for OS patches");
    // Checked inside the try before any call through the pointer, so a missing source becomes a
    // reported error.
    if (!source_) {
      const PatchError error(patch_error::kNoOsPatchSource);
      HALVO_LOG_ERROR("Failed to scan for OS patches, error [{}]", error.message);
      return FailedReport(error.code, error.message);
    }
    auto result = source_->Scan();
    // The source's own code and message pass through unchanged to the caller.
    if (result.code != 0) {
      HALVO_LOG_ERROR("Failed to scan for OS patches, error [{}]", result.message);
      return FailedReport(result.code, result.message);
    }
    HALVO_LOG_INFO("Found [{}] OS patches", result.payload.size());
    report.payload = os_patch_manager::BuildScanReport(result.payload, config);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Scan failed. Error: [{}]", e.what());
    // An exception carries no code of its own, so it is always reported as 1 with the exception
    // text.
    return FailedReport(1, e.what());
  }
  return report;
}

OSPatchApplyReports OSPatchManager::Apply(const OsPatchingConfig& config) {
  OSPatchApplyReports reports;
  HALVO_LOG_INFO("Running pre-apply scan for OS patches");
  // preApply below is a reference into reports.scanReport; it stays valid because scanReport is
  // only replaced at the end, after its last use in the dependency loop.
  reports.scanReport = Scan(config);
  const auto& preApply = reports.scanReport;
  if (preApply.code != 0) {
    reports.applyReport = FailedReport(preApply.code, preApply.message);
    return reports;
  }
  std::vector<OSPatchReportEntry> entries;
  // Only kApproved entries can be applied; rejected or otherwise marked patches never reach the
  // source.
  std::copy_if(preApply.payload.begin(), preApply.payload.end(), std::back_inserter(entries),
               [](const OSPatchReportEntry& entry) { return entry.status == kApproved; });
  if (entries.empty()) {
    HALVO_LOG_INFO("No OS patches to apply");
    // applyReport stays default-constructed here, with no entries.
    return reports;
  }
  auto applyNow = patchStorage_->GetApplyNowPatchIds();
  if (!applyNow) {
    // An unreadable list is not an empty one: that would install every approved patch.
    reports.applyReport = FailedReport(1, fmt::format("{}: {}", kApplyNowReadError, applyNow.error()));
    HALVO_LOG_ERROR("{}", reports.applyReport.message);
    return reports;
  }
  // An empty list does not narrow. Otherwise only approved patches also on the list survive:
  // approved {A,B,C} with list {B,D} applies only B, and D is ignored because it was never
  // approved.
  if (!applyNow->empty()) {
    HALVO_LOG_INFO("Filtering OS patches to apply");
    const std::unordered_set<std::string> listed(applyNow->begin(), applyNow->end());
    std::erase_if(entries, [&](const OSPatchReportEntry& entry) { return !listed.contains(entry.patch.id); });
    if (entries.empty()) {
      HALVO_LOG_INFO("No OS patches to apply after filtering");
      return reports;
    }
  }
  HALVO_LOG_INFO("Applying [{}] OS patches", entries.size());
  OSApplyResult result;
  try {
    // ApplyWithSource may throw from the source or the QA files; the catch turns that into code 1
    // while keeping the pre-apply scanReport.
    result = ApplyWithSource(entries);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("OS apply failed. Error: [{}]", e.what());
    reports.applyReport = FailedReport(1, e.what());
    return reports;
  }
  if (result.code != 0) {
    HALVO_LOG_ERROR("Failed to apply OS patches, error [{}]", result.message);
    reports.applyReport = FailedReport(result.code, result.message);
    return reports;
  }
  // A result counts as failed when its state is anything but kInstalled. For example, 5 results
  // with 2 not installed log 3 applied and 2 failed. The cast keeps the subtraction signed,
  // because count_if returns a signed count.
  const auto failed = std::count_if(result.payload.begin(), result.payload.end(),
                                    [](const auto& item) { return item.second.state != kInstalled; });
  HALVO_LOG_INFO("[{}] OS patches successfully applied", static_cast<std::ptrdiff_t>(result.payload.size()) - failed);
  HALVO_LOG_INFO("[{}] OS patches failed to apply", failed);
  reports.applyReport.payload = os_patch_manager::BuildApplyReport(result.payload);

  HALVO_LOG_INFO("Running post-apply scan for OS patches");
  auto postApply = Scan(config);
  // Only a scan that ran can tell what is still missing.
  if (postApply.code == 0) {
    std::unordered_set<std::string> stillMissing;
    // Holds every patch the post-apply scan still offers, whatever its status.
    for (const auto& entry : postApply.payload) stillMissing.insert(entry.patch.id);
    for (const auto& entry : preApply.payload) {
      // A patch that was not approved before and is gone after the apply was pulled in by an
      // approved one. For example, X is not approved and is missing from the post-apply scan, so
      // it is logged.
      if (entry.status != kApproved && !stillMissing.contains(entry.patch.id)) {
        HALVO_LOG_INFO(
            "OS Patch [ID:{}][Title:{}][Version:{}] wasn't approved but was installed by another package due to it "
            "being a dependency.",
            entry.patch.id, entry.patch.title, entry.patch.version);
      }
    }
  }
  // Replaces scanReport even when the post-apply scan failed, so its code then sits in scanReport
  // while applyReport holds the apply results.
  reports.scanReport = std::move(postApply);
  return reports;
}

OSApplyResult OSPatchManager::ApplyWithSource(const std::vector<OSPatchReportEntry>& entries) {
  // Passing an error_code makes exists() report problems through it instead of throwing; it then
  // returns false, and the QA path is skipped.
  std::error_code error;
  // QA-forced failures apply only in the internal environment and only while the fail-files
  // directory exists.
  const bool useQa = settings_->IsInternalEnvironment() &&
                     std::filesystem::exists(qa_custom_error::FailFilesDirectory(*paths_), error);
  if (!useQa) return source_->Apply(entries);

  HALVO_LOG_INFO("Checking QA fail files for OS patches");
  std::unordered_map<std::string, OSPatchResult> qaResults;
  // Each entry handed to the callback is recorded under its patch id with that info's code and
  // description. Only the returned entries go to the real source.
  const auto remaining = qa_custom_error::SplitForcedApplyFailures(
      *paths_, entries, "OS", [&](const OSPatchReportEntry& entry, const SdkResultInfo& first) {
        // try_emplace keeps the first forced result when an id repeats.
        qaResults.try_emplace(entry.patch.id, entry.patch, PatchError(first.code, first.description));
      });
  auto result = source_->Apply(remaining);
  // unordered_map::merge moves only the keys the destination lacks, so a result from the source
  // wins over a QA one for the same id.
  result.payload.merge(qaResults);
  return result;
}

namespace os_patch_manager {

std::unique_ptr<IOSPatchManager> MakeOSPatchManager(std::shared_ptr<IOSPatcher> source,
                                                    std::shared_ptr<IPatchStorage> patchStorage,
                                                    std::shared_ptr<ISettings> settings,
                                                    std::shared_ptr<HalvoPaths> paths) {
  return std::make_unique<OSPatchManager>(std::move(source), std::move(patchStorage), std::move(settings),
                                          std::move(paths));
}

std::vector<OSPatchReportEntry> BuildScanReport(const std::unordered_map<std::string, OSPatch>& patches,
                                                const OsPatchingConfig& config) {
  std::vector<OSPatchReportEntry> entries;
  if (patches.empty()) {
    HALVO_LOG_INFO("OS Scan with no patches to report");
    return entries;
  }
  entries.reserve(patches.size());
  for (const auto& [id, patch] : patches) {
    // This is the default for a patch with no override whose severity is neither Security nor
    // Optional.
    int status = kRejected;
    // The override is checked first, so it beats severity. A Security patch whose override action
    // is kRejected ends up rejected.
    if (const auto found = config.patchOverrides.find(id); found != config.patchOverrides.end()) {
      status = found->second.action;
    } else if (patch.severity == static_cast<int>(OsPatchType::Security)) {
      status = config.securityUpdateCritical;
    } else if (patch.severity == static_cast<int>(OsPatchType::Optional)) {
      status = config.securityUpdateUnassigned;
    }
    // Scan entries carry no install date and a zero error. Their order follows the unordered_map,
    // so it is unspecified.
    entries.emplace_back(status, patch, std::string(), PatchError(0, std::string()));
  }
  return entries;
}

std::vector<OSPatchReportEntry> BuildApplyReport(const std::unordered_map<std::string, OSPatchResult>& results) {
  std::vector<OSPatchReportEntry> entries;
  if (results.empty()) {
    HALVO_LOG_INFO("OS apply with no patches to report");
    return entries;
  }
  entries.reserve(results.size());
  for (const auto& [id, result] : results) {
    // Each result keeps its own state, patch, install date, and code and message, one entry per
    // result.
    entries.emplace_back(result.GetState(), result.GetPatch(), result.GetInstallDate(),
                         PatchError(result.code, result.message));
  }
  return entries;
}

}  // namespace os_patch_manager
}  // namespace halvo
