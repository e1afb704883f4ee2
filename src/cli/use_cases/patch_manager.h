#pragma once
// The patch manager runs list, scan, download, apply and upgrade over the engines of
// its provider map, in ascending provider id, with the policy's selection rules.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "cli/use_cases/patch_manager_rules.h"
#include "common/data/operation_result.h"
#include "common/data/report_results.h"
#include "patchers/patcher.h"

namespace halvo {

class HalvoPaths;
class IHttpClient;
class IPatchStorage;
class IPreDownloadCache;
class ISettings;
class ISystemInfoGetter;
class SoftwarePolicy;
struct PolicyProduct;

// What the manager needs of the cookie service: flushing the usage report of the
// download-cookie failures recorded during the run. The reply is not examined.
class ICookieUsageReporter {
 public:
  virtual ~ICookieUsageReporter() = default;
  virtual void ReportUsage(std::int64_t timeoutSeconds) = 0;
};

class IPatchManager {
 public:
  virtual ~IPatchManager() = default;
  virtual ProductListReport List() = 0;
  virtual ScanOutcome Scan(const SoftwarePolicy& policy) = 0;
  virtual ApplyReportResult Apply(const SoftwarePolicy& policy) = 0;
  virtual UpgradeReport Upgrade(const SoftwarePolicy& policy) = 0;
  virtual DownloadResult ClearCache() = 0;
  virtual DownloadResult Download(const SoftwarePolicy& policy) = 0;
  virtual void SetHttpClient(const std::shared_ptr<IHttpClient>& client) = 0;
};

// Product id to the admitted findings (uid and result) of that product, in admission
// order; they point into the findings they were split from.
using ProductPatches = std::unordered_map<std::string, std::vector<const ScanFindings::value_type*>>;

// The admitted findings of one engine: decidable now, or waiting for the device's ring.
struct ScanSelection {
  ProductPatches ready;
  ProductPatches pendingRing;
};

// A decision on one patch: a status (0: no report entry) or an installer candidate.
using PatchDecision = std::variant<int, CandidateKey>;

class PatchManager final : public IPatchManager {
 public:
  PatchManager(ProviderMap providers, std::shared_ptr<ISystemInfoGetter> systemInfo,
               std::shared_ptr<IPatchStorage> patchStorage, std::shared_ptr<ISettings> settings,
               std::shared_ptr<HalvoPaths> paths, std::shared_ptr<IPreDownloadCache> preDownloadCache,
               bool downloadDuringScan, std::shared_ptr<ICookieUsageReporter> cookieService);

  ProductListReport List() override;
  ScanOutcome Scan(const SoftwarePolicy& policy) override;
  ApplyReportResult Apply(const SoftwarePolicy& policy) override;
  UpgradeReport Upgrade(const SoftwarePolicy& policy) override;
  DownloadResult ClearCache() override;
  DownloadResult Download(const SoftwarePolicy& policy) override;
  void SetHttpClient(const std::shared_ptr<IHttpClient>& client) override;

  // The scan road over the given engines.
  ScanOutcome ScanProviders(const SoftwarePolicy& policy, ProviderMap providers);
  // One engine's apply, with the QA-forced failures of the internal test environment.
  ApplyResult ApplyWithProvider(IPatcher& engine, ProviderId providerId, const std::vector<PatchReportEntry>& entries);
  UpgradeResult RunUpgrade(const SoftwarePolicy& policy, IPatcher& winget);

  // Download stage: each engine downloads its own entries; then the cache is pruned.
  DownloadResult DownloadPatches(const ProviderMap& providers, const std::vector<PatchReportEntry>& allEntries,
                                 const std::vector<std::vector<PatchReportEntry>>& perEngineEntries);
  std::uint32_t ClearOldAndRejected(const std::vector<PatchReportEntry>& allEntries);

  // Loads the apply-now list on first use (for a non-empty map); true when it narrows.
  bool IsApplyNowFilterActive(const PolicyPatchMap& patches);
  void FilterByApplyNow(PolicyPatchMap& patches);
  // Raises std::runtime_error when the pending reboots cannot be read: treating them as
  // none would install the same patches again before the reboot.
  std::unordered_set<std::string> GetPendingRebootPatchIds();
  ScanSelection SplitScanResults(const ScanFindings& findings, const SoftwarePolicy& policy,
                                 std::unordered_map<std::string, std::string>& installedVersions,
                                 std::unordered_set<std::string>& installedProducts,
                                 std::unordered_set<std::string>& installedInDeviceArch);
  std::vector<PatchReportEntry> BuildProductReports(const ProductPatches& products, const ScanFindings& findings,
                                                    const std::unordered_set<std::string>& installedProducts,
                                                    const std::unordered_set<std::string>& installedInDeviceArch,
                                                    const SoftwarePolicy& policy, bool pendingRingMode);
  PatchDecision DecideProductPatch(const PatchScanResult& finding, const SoftwarePolicy& policy, bool pendingRingMode,
                                   std::vector<CandidateKey>& ignoredInstallers,
                                   const std::unordered_set<std::string>& selfServiceIds);

  std::vector<PatchReportEntry> BuildScanReports(const ScanFindings& findings, const SoftwarePolicy& policy,
                                                 std::unordered_map<std::string, std::string>& installedVersions);
  std::vector<PatchReportEntry> BuildApplyReports(const ApplyOutcomes& outcomes, const PatchScanReport& postApplyScan);
  static std::vector<ProductListEntry> BuildListReports(const std::unordered_map<std::string, int>& products);

  void FlushCookieUsageReport();

 private:
  // Raises std::runtime_error when the list cannot be read.
  std::unordered_set<std::string> GetSelfServicePatchIds();

  ProviderMap providers_;
  std::shared_ptr<ISystemInfoGetter> systemInfo_;
  std::shared_ptr<IPatchStorage> patchStorage_;
  std::shared_ptr<ISettings> settings_;
  std::shared_ptr<HalvoPaths> paths_;
  std::shared_ptr<IPreDownloadCache> preDownloadCache_;
  std::shared_ptr<ICookieUsageReporter> cookieService_;
  std::optional<std::vector<std::string>> applyNowPatchIds_;
  bool downloadDuringScan_ = false;
};

namespace patch_manager {

// How long the cookie usage report may take to be sent.
inline constexpr std::int64_t kCookieUsageReportTimeoutSecs = 180;

std::unique_ptr<IPatchManager> MakePatchManager(ProviderMap providers, std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                std::shared_ptr<IPatchStorage> patchStorage,
                                                std::shared_ptr<ISettings> settings, std::shared_ptr<HalvoPaths> paths,
                                                std::shared_ptr<IPreDownloadCache> preDownloadCache,
                                                bool downloadDuringScan,
                                                std::shared_ptr<ICookieUsageReporter> cookieService);

// The policy's product of that id, or null. Points into the policy.
const PolicyProduct* FindPolicyProduct(const SoftwarePolicy& policy, const std::string& productId);
bool IsRingCheckApplicable(const SoftwarePolicy& policy, const Patch& patch);
bool IsAvailableForRing(const SoftwarePolicy& policy, const Patch& patch);

}  // namespace patch_manager
}  // namespace halvo
