/*
 * Builds Patch, finding and outcome records from a few fields, with defaults for the rest, so a
 * test names only what it checks. The enum fields are cast to int because the records store them
 * that way.
 */
#pragma once
// Short builders for the patch records that tests feed to the patch manager.
#include <string>

#include "common/data/patch.h"
#include "common/data/patch_records.h"
#include "common/data/patch_types.h"

namespace halvo::test {

struct PatchSpec {
  std::string id;
  std::string productId = "product";
  PatchType type = PatchType::Patch;
  Architecture arch = Architecture::X64;
  std::string version = "1.0";
  std::string title = "";
  Impact impact = Impact::Critical;
  std::set<int> providers = {};
  std::int64_t versionLinkId = 0;
};

inline Patch MakePatch(const PatchSpec& spec) {
  Patch patch;
  patch.id = spec.id;
  patch.productId = spec.productId;
  patch.type = static_cast<int>(spec.type);
  patch.architecture = static_cast<int>(spec.arch);
  patch.availableVersion = spec.version;
  // An empty title becomes "Title " plus the id, so id "p1" gives "Title p1".
  patch.title = spec.title.empty() ? "Title " + spec.id : spec.title;
  patch.impact = static_cast<int>(spec.impact);
  patch.providers = spec.providers;
  patch.versionLinkId = spec.versionLinkId;
  return patch;
}

// By default a finding is NotPatched, comes from the Opswat library and has an empty installed
// version. It always carries a null pointer argument and the fixed date string.
inline PatchScanResult MakeFinding(const Patch& patch, PatchState state = PatchState::NotPatched,
                                   int library = static_cast<int>(PatchLibrary::Opswat),
                                   std::string installedVersion = "", int extraCode = 0) {
  return PatchScanResult::Init(extraCode, static_cast<int>(state), library, patch, nullptr,
                               std::move(installedVersion), "2024-01-01");
}

// The code and message become the PatchError; the defaults, 0 and an empty message, stand for no
// error. The timestamp and date are fixed strings.
inline PatchOperationResult MakeOutcome(const Patch& patch, ApprovalStatus status, bool reboot = false,
                                        int library = static_cast<int>(PatchLibrary::Opswat), int code = 0,
                                        std::string message = "") {
  return PatchOperationResult(PatchError(code, std::move(message)), static_cast<int>(status), library, patch, reboot,
                              nullptr, "1700000000000", "2024-01-01");
}

}  // namespace halvo::test
