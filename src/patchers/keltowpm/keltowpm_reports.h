#pragma once
// The KeltoWPM tool's report files turned into this program's records, and the tool's
// per-patch data that travels with them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/data/engine_provider_data.h"
#include "common/data/operation_result.h"
#include "patchers/patcher.h"

namespace halvo::keltowpm {

inline constexpr std::string_view kScanReportKey = "patch_scan_report";
inline constexpr std::string_view kApplyReportKey = "patch_apply_report";
inline constexpr std::string_view kPatchListKey = "patch_list";

// One result per applied patch the report names, keyed by uid; elements naming another
// patch are skipped. rebootPending marks the patches the tool reports installed.
ApplyResult ParseApplyReport(const nlohmann::json& report, const std::vector<PatchReportEntry>& entries,
                             bool rebootPending);

// One new patch per reported patch whose product matches a policy patch, keyed by the
// tool's identifier.
ScanResult ParseScanReport(const nlohmann::json& report, const PolicyPatchMap& policyPatches);

// The first policy patch (in the map's order) whose title contains the product, ignoring case,
// or that shares the ".NET" prefix with it. An empty product matches nothing.
std::optional<Patch> FindPolicyPatch(const std::string& product, const std::string& name,
                                     const PolicyPatchMap& policyPatches);

// CRITICAL and IMPORTANT (any case) are critical (1); everything else recommended (2).
int SeverityToImpact(std::string_view severity);

// The tool's data of one patch object; throws the JSON library's errors for wrong types.
std::shared_ptr<WpmData> MakeWpmData(const nlohmann::json& patch);

}  // namespace halvo::keltowpm
