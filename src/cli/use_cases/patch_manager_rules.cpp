/*
 * Ranks, chooses and reports a product's installers and splits apply outcomes, without any
 * service. CandidateKey holds a patch's rank fields and IsBetterCandidate orders them.
 * ChooseBestInstallers sorts a product's candidates and keeps the best one per architecture.
 * MarkDefaultInstaller flags the best of the given keys in the ReportTable that AddScanReport
 * fills. IsArchitectureSupported decides which findings fit the device, and SplitApplyResults
 * separates installed outcomes from the rest.
 */
#include "cli/use_cases/patch_manager_rules.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "common/data/patch_types.h"
#include "common/logger/logger.h"

namespace halvo {
namespace {

// Matched case-sensitively against the end of the title; a title ending in "User" marks a per-user
// installer.
constexpr std::string_view kPerUserTitleSuffix = "User";

// Throws like unordered_map::at when the id is missing; during a scan ScanProviders catches it and
// reports code 1.
const PatchScanResult& FindingOf(const ScanFindings& findings, const std::string& patchId) {
  const auto found = findings.find(patchId);
  if (found == findings.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return found->second;
}

}  // namespace

CandidateKey::CandidateKey(const Patch& patch, std::optional<int> overrideStatus)
    : patchId(patch.id),
      arch(patch.architecture),
      majorVersion(patch_manager::MajorVersion(patch.availableVersion)),
      has_user(patch.title.ends_with(kPerUserTitleSuffix)),
      overrideStatus(overrideStatus) {}

std::string CandidateKey::ToString() const {
  return fmt::format("[patchId: {}, arch: {}, majorVersion: {}, has_user: {}]", patchId,
                     patch_types::ArchitectureName(arch), majorVersion, has_user);
}

namespace patch_manager {

// Stops at the first non-digit. Example: "12.4.1" gives 12 and "v3" gives 0. Clamping at each step
// keeps value * 10 + 9 inside int64, so a long run of digits ends at 2147483647.
std::int32_t MajorVersion(const std::string& version) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  for (const char c : version) {
    if (c < '0' || c > '9') break;
    value = std::min(kMax, value * 10 + (c - '0'));
  }
  return static_cast<std::int32_t>(value);
}

// A strict ordering for std::sort. Candidates equal on all three fields are ties, and their order
// is unspecified. Example: arch 2 major 10 ranks before arch 2 major 9, and both rank before any
// arch 1 candidate.
bool IsBetterCandidate(const CandidateKey& a, const CandidateKey& b) {
  if (a.arch != b.arch) return a.arch > b.arch;
  if (a.majorVersion != b.majorVersion) return a.majorVersion > b.majorVersion;
  return !a.has_user && b.has_user;
}

void ChooseInstaller(const Patch& patch, const CandidateKey& key, std::vector<CandidateKey>& chosen,
                     std::set<int>& chosenArchitectures) {
  HALVO_LOG_INFO("Choosen Installer: [{}]", patch);
  chosen.push_back(key);
  chosenArchitectures.insert(key.arch);
}

// After the sort, the first candidate of each architecture is that architecture's best, so keeping
// the first one per architecture is enough. Same-architecture losers to the overall best are only
// logged; the reason checks the per-user flag before the major version. Example: (arch 2, major
// 10), (2, 9), (1, 9), (1, 8) choose (2, 10) and then (1, 9), with the best first.
std::vector<CandidateKey> ChooseBestInstallers(const ScanFindings& findings, std::vector<CandidateKey>& candidates) {
  std::vector<CandidateKey> chosen;
  if (candidates.empty()) return chosen;
  std::sort(candidates.begin(), candidates.end(), IsBetterCandidate);
  const CandidateKey best = candidates.front();
  std::set<int> chosenArchitectures;
  for (const auto& candidate : candidates) {
    const Patch& patch = FindingOf(findings, candidate.patchId).patch;
    if (candidate.patchId == best.patchId) {
      ChooseInstaller(patch, candidate, chosen, chosenArchitectures);
    } else if (candidate.arch == best.arch) {
      if (candidate.has_user != best.has_user) {
        HALVO_LOG_INFO("Skipping {}: Because there was a system patch", patch);
      } else if (candidate.majorVersion != best.majorVersion) {
        const Patch& bestPatch = FindingOf(findings, best.patchId).patch;
        HALVO_LOG_INFO(
            "Skipping {} major: [{}] full version [{}] - Because there was a higher major version:[{}] full "
            "version:[{}]",
            patch, candidate.majorVersion, patch.availableVersion, best.majorVersion, bestPatch.availableVersion);
      } else {
        HALVO_LOG_INFO("Skipping {}: Because there was another already chosen", patch);
      }
    } else if (chosenArchitectures.contains(candidate.arch)) {
      HALVO_LOG_INFO("Skipping {}: Because another better patch was found for this arch", patch);
    } else {
      ChooseInstaller(patch, candidate, chosen, chosenArchitectures);
    }
  }
  return chosen;
}

// keys is taken by value, so the sort leaves the caller's vector alone. Only the first of the
// product's entries with the best key's patch id is flagged, and none is flagged when that id has
// no entry.
void MarkDefaultInstaller(ReportTable& table, const std::string& productId, std::vector<CandidateKey> keys) {
  if (keys.empty()) return;
  std::sort(keys.begin(), keys.end(), IsBetterCandidate);
  const auto& defaultKey = keys.front();
  auto [first, last] = table.equal_range(productId);
  for (auto it = first; it != last; ++it) {
    if (it->second.patch.id == defaultKey.patchId) {
      HALVO_LOG_INFO("Marking default installer for patch: {}", it->second.patch);
      it->second.isDefault = true;
      return;
    }
  }
}

// Patch-type findings and unknown architectures pass. Otherwise the architectures must match,
// except that an x86 patch is allowed on an x64 device; an x64 patch is not allowed on an x86
// device.
bool IsArchitectureSupported(int patchArchitecture, int deviceArchitecture, int patchType) {
  if (patchType == static_cast<int>(PatchType::Patch)) return true;
  if (patchArchitecture == static_cast<int>(Architecture::Unknown)) {
    HALVO_LOG_WARN("Unknown patch architecture");
    return true;
  }
  if (patchArchitecture == deviceArchitecture) return true;
  return deviceArchitecture == static_cast<int>(Architecture::X64) &&
         patchArchitecture == static_cast<int>(Architecture::X86);
}

void AddScanReport(ReportTable& table, const PatchScanResult& finding, int status) {
  HALVO_LOG_INFO("Adding Scan Report[{}]: patch: {}, Status[{}], ReleaseDate[{}]",
                 patch_types::LibraryName(finding.library), finding.patch.ToString(),
                 patch_types::ApprovalStatusName(status), finding.releaseDate);
  // The table is a multimap, so one product can collect any number of entries.
  table.emplace(finding.patch.productId,
                PatchReportEntry::FromScanResult(static_cast<int>(PatchAction::Insert), finding, status));
}

std::pair<ApplyOutcomes, ApplyOutcomes> SplitApplyResults(const ApplyOutcomes& outcomes) {
  std::pair<ApplyOutcomes, ApplyOutcomes> split;
  for (const auto& [patchId, outcome] : outcomes) {
    auto& target = outcome.status == static_cast<int>(ApprovalStatus::Installed) ? split.first : split.second;
    target.emplace(patchId, outcome);
  }
  return split;
}

}  // namespace patch_manager
}  // namespace halvo
