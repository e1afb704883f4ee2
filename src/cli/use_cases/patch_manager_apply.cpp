// The apply road of the patch manager: engine by engine a pre-apply scan and an apply
// of the approved patches, then pending reboots, cache compaction, a verifying scan
// and the apply report.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "cli/qa/qa_custom_error.h"
#include "cli/use_cases/patch_manager.h"
#include "cli/use_cases/patch_storage.h"
#include "common/data/engine_provider_data.h"
#include "common/data/patch_types.h"
#include "common/data/software_policy.h"
#include "common/logger/logger.h"
#include "common/settings/settings.h"
#include "common/storage/pre_download_cache.h"

namespace halvo {
namespace {

using patch_types::kOpswat;
using patch_types::kKeltoWpm;
using patch_types::kApproved;
using patch_types::kInstalled;
using patch_types::kFailed;
// Message of the result forced for a KeltoWPM apply on QA request; its code 1 makes Apply mark
// each entry of that engine failed.
constexpr std::string_view kKeltoWpmQaFailure = "Failed to execute KeltoWPM;";

// Copies, in scan order, only the entries whose status is approved; entries of any other status
// are not applied.
std::vector<PatchReportEntry> ApprovedEntries(const std::vector<PatchReportEntry>& entries) {
  std::vector<PatchReportEntry> approved;
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(approved),
               [](const PatchReportEntry& entry) { return entry.status == kApproved; });
  return approved;
}

// A patch the engine was given but did not report on, when its whole apply failed.
PatchOperationResult EngineFailureOutcome(const PatchReportEntry& entry, ProviderId providerId,
                                          const ApplyResult& result) {
  // The engine gave no per-patch error here, so the failure takes the engine-wide code and
  // message.
  return PatchOperationResult(PatchError(result.code, result.message), kFailed, providerId, entry.patch, false,
                              entry.providerData, std::string(), entry.releaseDate);
}

}  // namespace

ApplyReportResult PatchManager::Apply(const SoftwarePolicy& policy) {
  ApplyReportResult result;
  auto& applyPart = result.applyReport;
  ApplyOutcomes appliedOutcomes;
  ApplyOutcomes failedOutcomes;

  for (const auto& [id, engine] : providers_) {
    // With a one-engine map ScanProviders does not narrow KeltoWPM, so here it scans its whole
    // policy map.
    auto preApplyScan = ScanProviders(policy, ProviderMap{{id, engine}});
    if (preApplyScan.scanReport.code != 0) {
      applyPart.code = preApplyScan.scanReport.code;
      applyPart.message = preApplyScan.scanReport.message;
      if (appliedOutcomes.empty() && failedOutcomes.empty()) {
        result.scanReport = std::move(preApplyScan.scanReport);
        return result;
      }
      // Earlier engines already installed patches: they still get their pending
      // reboots, the verifying scan and their report lines.
      break;
    }
    auto entries = ApprovedEntries(preApplyScan.scanReport.entries);
    if (entries.empty()) {
      HALVO_LOG_INFO("No patches to apply with provider [{}]", patch_types::LibraryName(id));
      continue;
    }
    // The scan kept whole products; here only the listed patch ids stay. Example: list {A}, with
    // approved A and B of one product: both are scanned, only A is applied.
    if (applyNowPatchIds_ && !applyNowPatchIds_->empty()) {
      HALVO_LOG_INFO("Filtering 3PP patches to apply");
      const std::unordered_set<std::string> applyNow(applyNowPatchIds_->begin(), applyNowPatchIds_->end());
      std::erase_if(entries, [&](const PatchReportEntry& entry) { return !applyNow.contains(entry.patch.id); });
      if (entries.empty()) {
        HALVO_LOG_INFO("No 3PP patches to apply after filtering");
        continue;
      }
    }
    HALVO_LOG_INFO("Applying [{}] patches with provider [{}]", entries.size(), patch_types::LibraryName(id));
    auto applyResult = ApplyWithProvider(*engine, id, entries);
    if (applyResult.code != 0) {
      HALVO_LOG_ERROR("Failed to apply patches with provider [{}], error [{} : {}]", patch_types::LibraryName(id),
                      applyResult.code, applyResult.message);
      // The engine gave up as a whole: its patches without an outcome failed with it.
      for (const auto& entry : entries) {
        // Outcomes the engine did report are kept; each other entry sent gets the engine-wide
        // failure, so every patch sent is reported.
        if (!applyResult.payload.contains(entry.patch.id)) {
          applyResult.payload.emplace(entry.patch.id, EngineFailureOutcome(entry, id, applyResult));
        }
      }
    }
    auto [applied, notApplied] = patch_manager::SplitApplyResults(applyResult.payload);
    HALVO_LOG_INFO("[{}] patches successfully applied with provider [{}]", applied.size(), patch_types::LibraryName(id));
    HALVO_LOG_INFO("[{}] patches failed to apply with provider [{}]", notApplied.size(), patch_types::LibraryName(id));
    // unordered_map::merge moves only keys the target lacks, so for a patch id reported by two
    // engines the earlier engine's outcome is kept.
    appliedOutcomes.merge(applied);
    failedOutcomes.merge(notApplied);
  }

  // Only installed outcomes are recorded as pending reboot, and this happens before the verifying
  // scan runs.
  for (const auto& [patchId, outcome] : appliedOutcomes) {
    if (outcome.rebootRequired) patchStorage_->AddPatchPendingReboot(patchId);
  }
  ApplyOutcomes outcomes = std::move(appliedOutcomes);
  // A patch id present in both maps keeps its installed outcome.
  outcomes.merge(failedOutcomes);

  if (!preDownloadCache_->Vacuum()) HALVO_LOG_ERROR("Failed to vacuum pre download cache DB");
  HALVO_LOG_INFO("Running Post-Apply scan to verify the state of installed patches");
  // The verifying scan covers every engine and replaces the pre-apply report in the result.
  result.scanReport = Scan(policy).scanReport;
  applyPart.entries = BuildApplyReports(outcomes, result.scanReport);
  FlushCookieUsageReport();
  return result;
}

// Outside the internal environment the engine simply applies the entries. Inside it, a KeltoWPM
// install-fail request returns a code 1 result without calling the engine, and an existing
// fail-files directory lets QA take entries out as forced failures while the engine applies the
// rest.
ApplyResult PatchManager::ApplyWithProvider(IPatcher& engine, ProviderId providerId,
                                            const std::vector<PatchReportEntry>& entries) {
  if (!settings_->IsInternalEnvironment()) return engine.Apply(entries);
  if (providerId == kKeltoWpm && qa_custom_error::IsPatcherInstallFailRequested(*paths_)) {
    HALVO_LOG_INFO("3PP Wpm Apply failed by QA");
    ApplyResult forced;
    forced.code = 1;
    forced.message = kKeltoWpmQaFailure;
    return forced;
  }
  std::error_code error;
  const auto folderStatus = std::filesystem::status(qa_custom_error::FailFilesDirectory(*paths_), error);
  // A directory status that cannot be read counts as no directory.
  if (error || !std::filesystem::exists(folderStatus)) return engine.Apply(entries);

  HALVO_LOG_INFO("Checking QA fail files for 3PP patches");
  ApplyOutcomes qaOutcomes;
  const auto remaining = qa_custom_error::SplitForcedApplyFailures(
      *paths_, entries, "3PP", [&](const PatchReportEntry& entry, const SdkResultInfo& first) {
        // Only OPSWAT outcomes carry provider data, built from the SDK result looked up for the
        // forced code.
        std::shared_ptr<IProviderData> providerData;
        if (providerId == kOpswat) {
          providerData =
              std::make_shared<OpswatData>(std::vector<SdkResultInfo>{patch_error::LookupSdkResult(first.code)});
        }
        qaOutcomes.try_emplace(entry.patch.id, PatchError(first.code, first.description), kFailed, providerId,
                               entry.patch, false, std::move(providerData), std::string(), entry.releaseDate);
      });
  // The engine is called even when every entry was forced to fail.
  auto result = engine.Apply(remaining);
  // The engine's own outcome for a patch wins.
  result.payload.merge(qaOutcomes);
  return result;
}

// A failed outcome becomes installed, with its error cleared, when the verifying scan succeeded
// and no longer lists the patch id under any status. Example: X failed with code 5 and the scan,
// code 0, lists only Y: X is reported installed; had the scan failed, X would stay failed.
std::vector<PatchReportEntry> PatchManager::BuildApplyReports(const ApplyOutcomes& outcomes,
                                                              const PatchScanReport& postApplyScan) {
  std::vector<PatchReportEntry> entries;
  if (outcomes.empty()) return entries;
  HALVO_LOG_INFO("Building Apply Reports...");
  std::unordered_set<std::string> stillMissing;
  for (const auto& entry : postApplyScan.entries) stillMissing.insert(entry.patch.id);
  entries.reserve(outcomes.size());
  for (const auto& [patchId, outcome] : outcomes) {
    int status = outcome.status;
    PatchError error = outcome.error;
    const Patch& patch = outcome.patch;
    if (status == kFailed && postApplyScan.code == 0 && !stillMissing.contains(patchId)) {
      HALVO_LOG_INFO(
          "Apply Patch {} failed with Error[{}], but the post apply scan did not return new patches. Changing the "
          "apply status to successfully installed",
          patch, error.message);
      status = kInstalled;
      error = PatchError(0, std::string());
    }
    const std::string& availableVersion = patch.availableVersion;
    // Falls back to the available version when the scan has none for the product. Example:
    // available 2.1, installed 2.0: an installed patch reports 2.0, a failed one 2.1.
    std::string installedVersion = postApplyScan.GetInstalledVersion(patch.productId);
    if (installedVersion.empty()) installedVersion = availableVersion;
    const std::string reportedVersion = status == kInstalled ? installedVersion : availableVersion;
    HALVO_LOG_INFO("Patch available-version: {}, installed-version: {}, reported-version: {}", availableVersion,
                   installedVersion, reportedVersion);
    HALVO_LOG_INFO(
        "Adding Apply Report[{}]: patch: {}, Status[{}], ReleaseDate[{}], RebootRequired[{}], InstallDate: {}, "
        "version: {}",
        patch_types::LibraryName(outcome.library), patch.ToString(), patch_types::ApprovalStatusName(status),
        outcome.releaseDate, outcome.rebootRequired, outcome.timestamp, reportedVersion);
    // Entries follow the unordered_map order of the outcomes.
    entries.emplace_back(static_cast<int>(PatchAction::Insert), patch, status, outcome.library, std::move(error),
                         outcome.providerData, outcome.timestamp, reportedVersion, outcome.releaseDate);
  }
  return entries;
}

}  // namespace halvo
