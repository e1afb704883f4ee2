// The scan road of the patch manager: which policy patches each engine scans, which
// findings are admitted, and how each product's findings become report entries.
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "cli/use_cases/patch_manager.h"
#include "cli/use_cases/patch_storage.h"
#include "common/data/patch_types.h"
#include "common/data/software_policy.h"
#include "common/logger/logger.h"
#include "common/utility/system_info_getter.h"

namespace halvo {
namespace {

using patch_types::kCatalog;
using patch_types::kKeltoWpm;
using patch_types::kInstaller;
using patch_types::kApproved;
using patch_types::kRejected;
using patch_types::kPendingRing;
constexpr int kPatchType = static_cast<int>(PatchType::Patch);

// The second value of "Skipping {} with Status[{}]": no status is decided at that point.
constexpr std::string_view kUndecidedStatusText = "undecided";
constexpr std::string_view kPendingRebootReadError = "Failed to get patches pending reboot";
using patch_storage::kApplyNowReadError;
constexpr std::string_view kSelfServiceReadError = "Failed to read the self-service patch list";

// Status for an approval rule; 0 for a value outside the table.
int StatusOfRule(int rule) {
  switch (static_cast<ApprovalRule>(rule)) {
    case ApprovalRule::Auto: return kApproved;
    case ApprovalRule::Manual: return static_cast<int>(ApprovalStatus::Manual);
    case ApprovalRule::Reject: return kRejected;
    default: return 0;
  }
}

}  // namespace

// Scans every engine in one pass; Apply uses it as the verifying scan.
ScanOutcome PatchManager::Scan(const SoftwarePolicy& policy) { return ScanProviders(policy, providers_); }

// Engines are scanned one after another into one report. A failed engine scan returns at once with
// its code and message, keeping the entries of earlier engines and skipping any download. An
// exception from the storage reads or from report building ends the scan with code 1 and the
// exception's message, also keeps the entries added so far, and resets the download report.
ScanOutcome PatchManager::ScanProviders(const SoftwarePolicy& policy, ProviderMap providers) {
  ScanOutcome outcome;
  auto& report = outcome.scanReport;
  std::vector<std::vector<PatchReportEntry>> perEngineEntries;
  try {
    for (const auto& [id, engine] : providers) {
      // A KeltoWPM patch that another engine can deliver is left to that engine,
      // unless KeltoWPM is scanned alone.
      PolicyPatchMap narrowed;
      const PolicyPatchMap* policyPatches = &policy.GetProvider(id);
      // With two or more engines KeltoWPM takes the narrower map from GetProviderPatches; in
      // Apply's one-engine pre-apply scans it takes its full provider map.
      if (id == kKeltoWpm && providers.size() > 1) {
        narrowed = policy.GetProviderPatches(id);
        policyPatches = &narrowed;
      }
      // The policy's own map is copied only when the apply-now list narrows it.
      if (IsApplyNowFilterActive(*policyPatches)) {
        // When narrowed already holds the KeltoWPM map, it is filtered in place; otherwise the
        // policy map is copied first, because FilterByApplyNow changes its argument.
        if (policyPatches != &narrowed) narrowed = *policyPatches;
        FilterByApplyNow(narrowed);
        policyPatches = &narrowed;
      }
      const PolicyPatchMap& patches = *policyPatches;
      if (patches.empty()) {
        HALVO_LOG_INFO("No patches to scan with provider [{}]", patch_types::LibraryName(id));
        // The empty placeholder keeps perEngineEntries at one list per engine reached, in engine
        // order.
        perEngineEntries.emplace_back();
        continue;
      }
      HALVO_LOG_INFO("Scanning patches with provider [{}]", patch_types::LibraryName(id));
      auto result = engine->Scan(patches);
      if (result.code != 0) {
        HALVO_LOG_ERROR("Failed to scan patches with provider [{}], error [{}]", patch_types::LibraryName(id), result.message);
        report.code = result.code;
        report.message = result.message;
        return outcome;
      }
      HALVO_LOG_INFO("Found [{}] patches with provider [{}]", result.payload.size(), patch_types::LibraryName(id));
      std::unordered_map<std::string, std::string> installedVersions;
      auto entries = BuildScanReports(result.payload, policy, installedVersions);
      if (downloadDuringScan_) {
        // Entries are copied when downloading because both the report and perEngineEntries need
        // them; otherwise they are moved.
        report.entries.insert(report.entries.end(), entries.begin(), entries.end());
        perEngineEntries.push_back(std::move(entries));
      } else {
        report.entries.insert(report.entries.end(), std::make_move_iterator(entries.begin()),
                              std::make_move_iterator(entries.end()));
      }
      // try_emplace keeps the first engine's installed version for a product, and later engines
      // cannot replace it.
      for (auto& [productId, version] : installedVersions) report.productTexts.try_emplace(productId, std::move(version));
    }
    if (downloadDuringScan_) outcome.downloadReport = DownloadPatches(providers, report.entries, perEngineEntries);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Scan failed. Error: [{}]", e.what());
    report.code = 1;
    report.message = e.what();
    outcome.downloadReport = DownloadResult{};
  }
  return outcome;
}

// An empty map is never filtered and causes no storage read. The apply-now list is read once, on
// first need, and cached in applyNowPatchIds_, which Apply also reads. A read error throws, which
// ends the scan with code 1.
bool PatchManager::IsApplyNowFilterActive(const PolicyPatchMap& patches) {
  if (patches.empty()) return false;
  if (!applyNowPatchIds_) {
    auto ids = patchStorage_->GetApplyNowPatchIds();
    // An unreadable list is not an empty one: that would widen an apply-now job to every
    // approved patch.
    if (!ids) throw std::runtime_error(fmt::format("{}: {}", kApplyNowReadError, ids.error()));
    applyNowPatchIds_ = std::move(*ids);
  }
  return !applyNowPatchIds_->empty();
}

// Keeps every patch of each product that has at least one listed id in the map. Example: list {A}
// and map A (P1), B (P1), C (P2) keep A and B. Listed ids missing from the map are ignored, and
// when none is present the map ends up empty.
void PatchManager::FilterByApplyNow(PolicyPatchMap& patches) {
  if (!IsApplyNowFilterActive(patches)) return;
  std::unordered_set<std::string> products;
  for (const auto& id : *applyNowPatchIds_) {
    const auto found = patches.find(id);
    if (found != patches.end()) products.insert(found->second.productId);
  }
  PolicyPatchMap kept;
  for (auto& [id, patch] : patches) {
    if (products.contains(patch.productId)) kept.emplace(id, std::move(patch));
  }
  HALVO_LOG_INFO("Filtered scan patches to apply-now list to [{}] patches, before filtering: [{}]", kept.size(),
                 patches.size());
  patches = std::move(kept);
}

// A read failure throws instead of returning an empty set, because an empty set would stop
// SplitScanResults from skipping patches that wait for a reboot.
std::unordered_set<std::string> PatchManager::GetPendingRebootPatchIds() {
  auto pending = patchStorage_->GetPatchesPendingReboot();
  if (!pending) {
    HALVO_LOG_ERROR("Failed to get patches pending reboot");
    throw std::runtime_error(std::string(kPendingRebootReadError));
  }
  return std::move(*pending);
}

std::unordered_set<std::string> PatchManager::GetSelfServicePatchIds() {
  auto ids = patchStorage_->GetSelfServicePatchIds();
  // Without the list a self-service job would be reported as not approved by policy.
  if (!ids) throw std::runtime_error(fmt::format("{}: {}", kSelfServiceReadError, ids.error()));
  return {ids->begin(), ids->end()};
}

// Groups admitted findings by product into ready and pending-ring lists of pointers into findings,
// so findings must outlive the selection. Installed products are recorded before any skip, so
// skipped findings still count. A finding is kept when its extraCode is non-zero or its state is
// NotPatched. It is then dropped if it waits for a reboot or its architecture is unsupported.
// Ready means the ring check does not apply or the patch is available for this ring.
ScanSelection PatchManager::SplitScanResults(const ScanFindings& findings, const SoftwarePolicy& policy,
                                             std::unordered_map<std::string, std::string>& installedVersions,
                                             std::unordered_set<std::string>& installedProducts,
                                             std::unordered_set<std::string>& installedInDeviceArch) {
  ScanSelection selection;
  const int deviceArch = systemInfo_->GetOsArchitecture();
  const auto pendingReboot = GetPendingRebootPatchIds();
  for (const auto& item : findings) {
    const auto& [uid, finding] = item;
    const Patch& patch = finding.patch;
    if (patch.type == kPatchType && finding.state != static_cast<int>(PatchState::NotApplicable)) {
      installedProducts.insert(patch.productId);
      if (patch.architecture == deviceArch) installedInDeviceArch.insert(patch.productId);
    }
    if (finding.extraCode == 0 && finding.state != static_cast<int>(PatchState::NotPatched)) {
      HALVO_LOG_INFO("Skipping {} due to State[{}]", patch, patch_types::PatchStateName(finding.state));
      continue;
    }
    if (pendingReboot.contains(uid)) {
      HALVO_LOG_INFO("Skipping {} due to pending reboot", patch);
      continue;
    }
    if (!patch_manager::IsArchitectureSupported(patch.architecture, deviceArch, patch.type)) {
      HALVO_LOG_INFO("Skipping {} due to Patch Architecture[{}], Device Architecture[{}]", patch,
                     patch_types::ArchitectureName(patch.architecture), patch_types::ArchitectureName(deviceArch));
      continue;
    }
    // The first admitted finding of a product, in unordered_map order, sets its installed version.
    if (!finding.installedVersion.empty()) installedVersions.try_emplace(patch.productId, finding.installedVersion);
    const bool ready = !patch_manager::IsRingCheckApplicable(policy, patch) ||
                       patch_manager::IsAvailableForRing(policy, patch);
    (ready ? selection.ready : selection.pendingRing)[patch.productId].push_back(&item);
  }
  return selection;
}

// Empty findings return before the pending-reboot and self-service lists are read. Ready products
// are reported first, then pending-ring ones, and a product with findings in both groups gets
// entries from both passes.
std::vector<PatchReportEntry> PatchManager::BuildScanReports(
    const ScanFindings& findings, const SoftwarePolicy& policy,
    std::unordered_map<std::string, std::string>& installedVersions) {
  if (findings.empty()) {
    HALVO_LOG_INFO("Scan with no patches to report");
    return {};
  }
  HALVO_LOG_INFO("Building Scan Reports...");
  std::unordered_set<std::string> installedProducts;
  std::unordered_set<std::string> installedInDeviceArch;
  const auto selection = SplitScanResults(findings, policy, installedVersions, installedProducts, installedInDeviceArch);
  std::vector<PatchReportEntry> entries;
  if (!selection.ready.empty()) {
    entries = BuildProductReports(selection.ready, findings, installedProducts, installedInDeviceArch, policy, false);
  }
  if (!selection.pendingRing.empty()) {
    auto pending =
        BuildProductReports(selection.pendingRing, findings, installedProducts, installedInDeviceArch, policy, true);
    entries.insert(entries.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  }
  return entries;
}

// Statuses are added to the table as they are decided. In pending-ring mode candidate installers
// are added directly with their override or pending-ring status, so ChooseBestInstallers gets
// nothing to rank. The self-service list is read on each call, so it is read twice when both
// groups are non-empty.
std::vector<PatchReportEntry> PatchManager::BuildProductReports(
    const ProductPatches& products, const ScanFindings& findings,
    const std::unordered_set<std::string>& installedProducts,
    const std::unordered_set<std::string>& installedInDeviceArch, const SoftwarePolicy& policy,
    bool pendingRingMode) {
  const auto selfServiceIds = GetSelfServicePatchIds();
  const int deviceArch = systemInfo_->GetOsArchitecture();
  ReportTable table;
  for (const auto& [productId, admitted] : products) {
    std::vector<CandidateKey> candidates;
    std::vector<CandidateKey> ignoredInstallers;
    const bool productInstalled = installedProducts.contains(productId);
    for (const auto* item : admitted) {
      const PatchScanResult& finding = item->second;
      // Example: a product installed only as x86 on an x64 device keeps its x64 installers and
      // skips its x86 ones; once it is installed as x64, every installer is skipped.
      const Patch& patch = finding.patch;
      // An installer of an installed product is offered only to add the device's own
      // architecture when just another one is installed.
      if (patch.type == kInstaller && productInstalled &&
          !(!installedInDeviceArch.contains(productId) && patch.architecture == deviceArch)) {
        HALVO_LOG_INFO("Skipping {} due to product already installed", patch);
        continue;
      }
      auto decision = DecideProductPatch(finding, policy, pendingRingMode, ignoredInstallers, selfServiceIds);
      // A status of 0 adds no entry for this finding.
      if (const int* status = std::get_if<int>(&decision)) {
        if (*status != 0) patch_manager::AddScanReport(table, finding, *status);
      } else {
        auto& key = std::get<CandidateKey>(decision);
        if (pendingRingMode) {
          patch_manager::AddScanReport(table, finding, key.overrideStatus.value_or(kPendingRing));
        } else {
          candidates.push_back(std::move(key));
        }
      }
    }
    const auto chosen = patch_manager::ChooseBestInstallers(findings, candidates);
    candidates.clear();
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      // The best installer of a product that is not installed falls back to approved, and every
      // other chosen installer falls back to rejected; an override status wins over both. Example:
      // A chosen before B for an absent product: A is approved, B is rejected.
      const int fallback = i == 0 && !productInstalled ? kApproved : kRejected;
      patch_manager::AddScanReport(table, findings.at(chosen[i].patchId), chosen[i].overrideStatus.value_or(fallback));
    }
    // Ignore-rule installers were added as rejected, so the best of them is flagged as the
    // product's default installer.
    patch_manager::MarkDefaultInstaller(table, productId, std::move(ignoredInstallers));
  }
  std::vector<PatchReportEntry> entries;
  entries.reserve(table.size());
  for (auto& [productId, entry] : table) entries.push_back(std::move(entry));
  return entries;
}

// Checks run in a fixed order: product in policy, installer with rule NotApplicable, self-service,
// then override. Self-service patches are approved even in pending-ring mode and ahead of any
// override. A patch-type override is returned as it is, also in pending-ring mode. Installers give
// a CandidateKey for an override or the Install rule, rejected for Ignore, and 0 otherwise; other
// types give 0.
PatchDecision PatchManager::DecideProductPatch(const PatchScanResult& finding, const SoftwarePolicy& policy,
                                               bool pendingRingMode, std::vector<CandidateKey>& ignoredInstallers,
                                               const std::unordered_set<std::string>& selfServiceIds) {
  const Patch& patch = finding.patch;
  const PolicyProduct* product = patch_manager::FindPolicyProduct(policy, patch.productId);
  if (product == nullptr) {
    HALVO_LOG_INFO("Skipping {} Not found on Policy products", patch.id);
    return 0;
  }
  const int installRule = product->rules.install;
  if (patch.type == kInstaller && installRule == static_cast<int>(InstallRule::NotApplicable)) {
    HALVO_LOG_INFO("Skipping {} due to Type[installer] with InstallerRule[na]", patch.id);
    return 0;
  }
  if (selfServiceIds.contains(patch.id)) {
    HALVO_LOG_INFO("Patch [{}] for self-service jobs is auto-approved!!!", patch.id);
    return kApproved;
  }
  std::optional<int> overrideStatus;
  const auto& overrides = policy.GetOverrides();
  if (const auto found = overrides.find(patch.id); found != overrides.end()) {
    overrideStatus = found->second;
    HALVO_LOG_INFO("Patch {} is [{}] due to OVERRIDE", patch, patch_types::ApprovalStatusName(found->second));
  }
  if (patch.type == kPatchType) {
    if (overrideStatus) return *overrideStatus;
    // Example: with critical rule Auto and recommended rule Reject, a Critical patch is approved
    // and any other impact is rejected.
    const int rule =
        patch.impact == static_cast<int>(Impact::Critical) ? product->rules.critical : product->rules.recommended;
    int status = StatusOfRule(rule);
    if (status == 0) {
      HALVO_LOG_ERROR("Skipping {} with Unknown Impact", patch);
      return 0;
    }
    if (pendingRingMode && status != kRejected) {
      HALVO_LOG_DEBUG("Patch {} is pending ring", patch);
      status = kPendingRing;
    }
    return status;
  }
  if (patch.type == kInstaller) {
    if (overrideStatus) {
      CandidateKey key(patch, overrideStatus);
      HALVO_LOG_INFO("Adding overriden Candidate installer for product {}: {}", patch.productId, key.ToString());
      return key;
    }
    if (installRule == static_cast<int>(InstallRule::Ignore)) {
      ignoredInstallers.emplace_back(patch, std::nullopt);
      return kRejected;
    }
    if (installRule == static_cast<int>(InstallRule::Install)) {
      CandidateKey key(patch, std::nullopt);
      HALVO_LOG_INFO("Adding to Candidate installer for product {}: {}", patch.productId, key.ToString());
      return key;
    }
  }
  HALVO_LOG_INFO("Skipping {} with Status[{}]", patch, kUndecidedStatusText);
  return 0;
}

namespace patch_manager {

// The pointer points into the policy's product map and stays valid only while the policy does.
const PolicyProduct* FindPolicyProduct(const SoftwarePolicy& policy, const std::string& productId) {
  const auto& products = policy.GetProducts();
  const auto found = products.find(productId);
  return found == products.end() ? nullptr : &found->second;
}

// Ring checks apply only when ring settings are enabled and only to patches whose providers
// include Catalog; any other patch is ready at once.
bool IsRingCheckApplicable(const SoftwarePolicy& policy, const Patch& patch) {
  if (!policy.IsRingSettingsEnabled()) return false;
  if (patch.providers.contains(kCatalog)) return true;
  HALVO_LOG_DEBUG("Patch [{}] is not from Catalog, skipping ring check", patch.id);
  return false;
}

// A missing product or a versionLinkId of 0 counts as not available, so such a patch goes to the
// pending-ring group.
bool IsAvailableForRing(const SoftwarePolicy& policy, const Patch& patch) {
  const PolicyProduct* product = FindPolicyProduct(policy, patch.productId);
  if (product == nullptr) {
    HALVO_LOG_ERROR("Product [{}] not found in policy", patch.productId);
    return false;
  }
  if (patch.versionLinkId == 0) {
    HALVO_LOG_INFO("Patch [{}] has no ReleaseId, cannot be filtered by ring", patch.id);
    return false;
  }
  const bool available = product->availableForThisRing.contains(patch.versionLinkId);
  HALVO_LOG_INFO("Patch [{}] is {}available for this ring", patch.id, available ? "" : "not ");
  return available;
}

}  // namespace patch_manager
}  // namespace halvo
