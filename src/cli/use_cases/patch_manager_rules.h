#pragma once
// The rules of the patch manager that need no service: ranking a product's installer
// candidates, choosing the best per architecture, marking the default installer,
// the architecture rule, report-table entries and the split of apply outcomes.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/data/patch.h"
#include "common/data/patch_records.h"

namespace halvo {

// Scan findings by patch uid.
using ScanFindings = std::unordered_map<std::string, PatchScanResult>;
// Apply outcomes by patch uid.
using ApplyOutcomes = std::unordered_map<std::string, PatchOperationResult>;
// Report entries of one call, by product id; one product's entries stay side by side.
using ReportTable = std::unordered_multimap<std::string, PatchReportEntry>;

// The rank of an installer among a product's installers.
struct CandidateKey {
  std::string patchId;
  int arch = 0;                  // Architecture
  std::int32_t majorVersion = 0;  // leading decimal digits of the available version
  bool has_user = false;         // title ends in "User": a per-user installer
  std::optional<int> overrideStatus;  // ApprovalStatus the policy override settled

  CandidateKey() = default;
  CandidateKey(const Patch& patch, std::optional<int> overrideStatus);

  // "[patchId: {}, arch: {}, majorVersion: {}, has_user: {}]"
  std::string ToString() const;
};

namespace patch_manager {

// The value of the version's leading decimal digits; 0 when it starts otherwise. A
// value beyond the int range is kept at the largest int.
std::int32_t MajorVersion(const std::string& version);

// True when a ranks before b: higher architecture value, then higher major version,
// then machine-wide before per-user.
bool IsBetterCandidate(const CandidateKey& a, const CandidateKey& b);

// Records a candidate as chosen.
void ChooseInstaller(const Patch& patch, const CandidateKey& key, std::vector<CandidateKey>& chosen,
                     std::set<int>& chosenArchitectures);

// At most one candidate per architecture, the best one first. Sorts the candidates in
// place; a candidate whose patch is not among the findings raises std::out_of_range.
std::vector<CandidateKey> ChooseBestInstallers(const ScanFindings& findings, std::vector<CandidateKey>& candidates);

// Flags the report entry of the best of the keys as the product's default installer.
void MarkDefaultInstaller(ReportTable& table, const std::string& productId, std::vector<CandidateKey> keys);

// Whether a patch of this architecture and type may be offered on the device.
bool IsArchitectureSupported(int patchArchitecture, int deviceArchitecture, int patchType);

// Adds an entry made from the finding with the given status under its product.
void AddScanReport(ReportTable& table, const PatchScanResult& finding, int status);

// Installed (status 4) outcomes first, all others second.
std::pair<ApplyOutcomes, ApplyOutcomes> SplitApplyResults(const ApplyOutcomes& outcomes);

}  // namespace patch_manager
}  // namespace halvo
