/*
 * Implements listing, upgrading, downloading and cache clearing over a map of provider engines,
 * reporting failures in code and message fields. List asks each engine in map order and stops at
 * the first failure. Upgrade goes only through the winget provider and, in the internal
 * environment, can be replaced by QA-forced errors. Download runs the scan road through
 * ScanProviders and returns its download report. DownloadPatches pairs engines with their lists by
 * position, then prunes the pre-download cache. Caught exceptions become code 1, and the cookie
 * usage report is flushed after each download stage.
 */
#include "cli/use_cases/patch_manager.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "cli/halvo_paths.h"
#include "cli/qa/qa_custom_error.h"
#include "common/data/patch_types.h"
#include "common/data/software_policy.h"
#include "common/logger/logger.h"
#include "common/settings/settings.h"
#include "common/storage/pre_download_cache.h"

namespace halvo {
namespace {

using patch_types::kWinget;
// The command key under which QA upgrade errors are looked up.
constexpr int kUpgradeCommand = 5;

}  // namespace

PatchManager::PatchManager(ProviderMap providers, std::shared_ptr<ISystemInfoGetter> systemInfo,
                           std::shared_ptr<IPatchStorage> patchStorage, std::shared_ptr<ISettings> settings,
                           std::shared_ptr<HalvoPaths> paths, std::shared_ptr<IPreDownloadCache> preDownloadCache,
                           bool downloadDuringScan, std::shared_ptr<ICookieUsageReporter> cookieService)
    : providers_(std::move(providers)),
      systemInfo_(std::move(systemInfo)),
      patchStorage_(std::move(patchStorage)),
      settings_(std::move(settings)),
      paths_(std::move(paths)),
      preDownloadCache_(std::move(preDownloadCache)),
      cookieService_(std::move(cookieService)),
      downloadDuringScan_(downloadDuringScan) {}

ProductListReport PatchManager::List() {
  ProductListReport report;
  try {
    for (const auto& [id, engine] : providers_) {
      HALVO_LOG_INFO("Listing products with provider [{}]", patch_types::LibraryName(id));
      const auto result = engine->List();
      // The first failing engine ends the listing. Products from earlier engines stay in
      // report.products, while the code and message come from the failing one.
      if (result.code != 0) {
        HALVO_LOG_ERROR("Failed to list products with provider [{}], error [{}]", patch_types::LibraryName(id), result.message);
        report.code = result.code;
        report.message = result.message;
        return report;
      }
      HALVO_LOG_INFO("Found [{}] products with provider [{}]", result.payload.size(), patch_types::LibraryName(id));
      // Engines that found nothing get no key in the report.
      if (!result.payload.empty()) report.products.try_emplace(id, BuildListReports(result.payload));
    }
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("List failed. Error: [{}]", e.what());
    report.code = 1;
    report.message = e.what();
  }
  return report;
}

std::vector<ProductListEntry> PatchManager::BuildListReports(const std::unordered_map<std::string, int>& products) {
  std::vector<ProductListEntry> entries;
  if (products.empty()) return entries;
  HALVO_LOG_INFO("Building List Reports...");
  entries.reserve(products.size());
  // One entry per product; the order follows the unordered_map and is unspecified.
  for (const auto& [product, state] : products) entries.push_back({product, state});
  return entries;
}

UpgradeReport PatchManager::Upgrade(const SoftwarePolicy& policy) {
  UpgradeReport report;
  try {
    const auto winget = providers_.find(kWinget);
    // Without a winget provider the report stays default and nothing is upgraded.
    if (winget == providers_.end()) return report;
    HALVO_LOG_INFO("Updating products with provider [{}]", patch_types::LibraryName(kWinget));
    const auto result = RunUpgrade(policy, *winget->second);
    // A failed upgrade still reports the per-product statuses that came back with it.
    if (result.code != 0) {
      report.code = result.code;
      report.message = result.message;
    }
    for (const auto& [productId, status] : result.payload) {
      report.statuses.push_back({productId, status.code, status.message, status.status});
    }
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Upgrade failed. Error: [{}]", e.what());
    report.code = 1;
    report.message = e.what();
  }
  return report;
}

UpgradeResult PatchManager::RunUpgrade(const SoftwarePolicy& policy, IPatcher& winget) {
  if (settings_->IsInternalEnvironment()) {
    UpgradeResult forced;
    const auto commandErrors = qa_custom_error::GetCommandErrors(*paths_, kUpgradeCommand);
    if (!commandErrors.empty()) {
      const auto& first = commandErrors.front();
      HALVO_LOG_ERROR("Upgrade failed due to QA custom error: [{}]", qa_custom_error::ToText(first));
      const PatchError error(first.code, first.description);
      forced.code = error.code;
      forced.message = error.message;
    }
    const auto productErrors = qa_custom_error::GetProductErrors(*paths_);
    for (const auto& productError : productErrors) {
      // A QA product error with code 0 fakes a success (Installed); any other code fakes a
      // failure.
      const auto status = productError.code != 0 ? ApprovalStatus::Failed : ApprovalStatus::Installed;
      HALVO_LOG_ERROR("Adding upgrade status due to QA custom error for product [{}] with error [{}]",
                      productError.shortId, productError.description);
      // The first error for a repeated shortId is kept.
      forced.payload.try_emplace(productError.shortId,
                                 ProductUpgradeStatus(productError.code, productError.description,
                                                      static_cast<std::int32_t>(status)));
    }
    // Any QA error, for the command or for a product, replaces the real upgrade. With none, winget
    // runs as usual.
    if (!commandErrors.empty() || !productErrors.empty()) {
      HALVO_LOG_INFO("Skipping upgrade due to QA custom errors");
      return forced;
    }
  }
  return winget.Upgrade(policy.UpdateIfCurrentVersionUnknown());
}

void PatchManager::SetHttpClient(const std::shared_ptr<IHttpClient>& client) {
  for (const auto& [id, engine] : providers_) engine->SetHttpClient(client);
}

void PatchManager::FlushCookieUsageReport() {
  try {
    cookieService_->ReportUsage(patch_manager::kCookieUsageReportTimeoutSecs);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Flush Cookie Usage Report failed. Error: [{}]", e.what());
  }
}

DownloadResult PatchManager::ClearCache() {
  DownloadResult result;
  std::uint32_t deleted = 0;
  // The deleted count comes back through the out-parameter and is used only when Clear succeeds.
  if (!preDownloadCache_->Clear(deleted)) {
    result.code = 1;
    result.message = "Failed to clear pre-downloaded patches DB";
    HALVO_LOG_ERROR("Failed to clear pre-downloaded patches DB");
    return result;
  }
  // A vacuum failure is only logged; the result still reports success with the deleted count.
  if (!preDownloadCache_->Vacuum()) HALVO_LOG_ERROR("Failed to vacuum pre-downloaded patches DB");
  result.deleted = deleted;
  return result;
}

DownloadResult PatchManager::Download(const SoftwarePolicy& policy) {
  // Runs the full scan road over this manager's own engines; the download happens inside it.
  const auto outcome = ScanProviders(policy, providers_);
  // A scan that failed never reached the download stage: its failure is the result.
  if (outcome.scanReport.code != 0) {
    DownloadResult failed;
    failed.code = outcome.scanReport.code;
    failed.message = outcome.scanReport.message;
    return failed;
  }
  return outcome.downloadReport;
}

DownloadResult PatchManager::DownloadPatches(const ProviderMap& providers,
                                             const std::vector<PatchReportEntry>& allEntries,
                                             const std::vector<std::vector<PatchReportEntry>>& perEngineEntries) {
  DownloadResult result;
  try {
    // Lists are matched to engines by position: the i-th list belongs to the i-th engine in map
    // order. Fewer lists than engines gives code 1 and skips the rest, and extra lists are
    // ignored.
    auto lists = perEngineEntries.begin();
    for (const auto& [id, engine] : providers) {
      if (lists == perEngineEntries.end()) {
        result.code = 1;
        result.message = fmt::format("Unexpected list end for patches to download with provider [{}]", patch_types::LibraryName(id));
        HALVO_LOG_ERROR("{}", result.message);
        break;
      }
      if (lists->empty()) {
        HALVO_LOG_INFO("No patches to download with provider [{}]", patch_types::LibraryName(id));
      } else {
        const auto engineResult = engine->Download(*lists);
        // A failing engine does not stop the loop. The code of the last failing engine is the one
        // left in the result.
        if (engineResult.code != 0) {
          HALVO_LOG_ERROR("Failed to download patches with provider [{}], error [{}]", patch_types::LibraryName(id),
                          engineResult.message);
          result.code = engineResult.code;
          result.message = engineResult.message;
        }
        // One failed patch must not hide what the engine did for the others.
        result.succeeded += engineResult.succeeded;
        result.failed += engineResult.failed;
        result.deleted += engineResult.deleted;
      }
      ++lists;
    }
    // Runs after the loop even when it ended at the list check, but not after an exception.
    result.deleted += ClearOldAndRejected(allEntries);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Download failed. Error: [{}]", e.what());
    result.code = 1;
    result.message = e.what();
  }
  // The flush comes after both success and a caught exception, and it swallows its own errors.
  FlushCookieUsageReport();
  return result;
}

std::uint32_t PatchManager::ClearOldAndRejected(const std::vector<PatchReportEntry>& allEntries) {
  HALVO_LOG_INFO("Clearing old and rejected patches from pre download cache DB");
  std::uint32_t deleted = 0;
  // When deletion fails, 0 is reported and no vacuum is tried.
  if (!preDownloadCache_->DeleteOldAndRejected(allEntries, deleted)) {
    HALVO_LOG_ERROR("Failed to clear old and rejected patches from pre download cache DB");
    return 0;
  }
  if (!preDownloadCache_->Vacuum()) HALVO_LOG_ERROR("Failed to vacuum pre download cache DB");
  HALVO_LOG_INFO("Finished clearing old and rejected patches from pre download cache DB");
  return deleted;
}

namespace patch_manager {

std::unique_ptr<IPatchManager> MakePatchManager(ProviderMap providers, std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                std::shared_ptr<IPatchStorage> patchStorage,
                                                std::shared_ptr<ISettings> settings, std::shared_ptr<HalvoPaths> paths,
                                                std::shared_ptr<IPreDownloadCache> preDownloadCache,
                                                bool downloadDuringScan,
                                                std::shared_ptr<ICookieUsageReporter> cookieService) {
  return std::make_unique<PatchManager>(std::move(providers), std::move(systemInfo), std::move(patchStorage),
                                        std::move(settings), std::move(paths), std::move(preDownloadCache),
                                        downloadDuringScan, std::move(cookieService));
}

}  // namespace patch_manager
}  // namespace halvo
