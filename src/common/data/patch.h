#pragma once
// One patch of one product as the policy describes it, and a product's approval
// rules. Plain values: enumeration fields are ints (see patch_types.h) so that
// a value outside a name table is kept as it came.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace halvo {

struct PatchSignature {
  std::int32_t id = 0;  // OPSWAT signature id
  bool backgroundPatching = false;

  bool operator==(const PatchSignature&) const = default;
};

// An aggregate, so that readers can build it field by field:
// Patch{.id = "...", .productId = "...", ...}.
struct Patch {
  std::string id{};               // policy "uid"; the key of the patch in every map
  std::string productId{};        // policy "productUid"
  std::set<int> providers{};      // PatchLibrary values of the engines that may deliver it
  std::string libraryPatchId{};   // the engine's own id of the patch
  int impact = 0;                 // Impact
  std::string title{};
  std::string availableVersion{}; // policy "version"
  std::string releaseDate{};      // as the policy gives it; may be empty
  int architecture = 0;           // Architecture
  int type = 0;                   // PatchType
  int scope = 0;                  // InstallScope
  std::vector<PatchSignature> signatures{};
  bool forceTerminate = false;    // set by the software policy
  std::int64_t versionLinkId = 0;

  const std::string& GetId() const { return id; }
  const std::string& GetProductId() const { return productId; }
  const std::set<int>& GetProviders() const { return providers; }
  const std::string& GetLibraryPatchId() const { return libraryPatchId; }
  int GetImpact() const { return impact; }
  const std::string& GetTitle() const { return title; }
  const std::string& GetAvailableVersion() const { return availableVersion; }
  const std::string& GetReleaseDate() const { return releaseDate; }
  int GetArchitecture() const { return architecture; }
  int GetType() const { return type; }
  int GetScope() const { return scope; }
  const std::vector<PatchSignature>& GetSignatures() const { return signatures; }
  bool IsForceTerminate() const { return forceTerminate; }
  std::int64_t GetVersionLinkId() const { return versionLinkId; }

  // True for type 2 (patch); installers and unknown types are not patches.
  bool IsPatch() const;
  std::vector<std::int32_t> GetSignatureIds() const;
  // The flag of the first signature with this id; false when none has it.
  bool FindSignatureBackgroundPatching(std::int32_t signatureId) const;
  // The long one-line description used where a log shows the whole patch.
  std::string ToString() const;

  bool operator==(const Patch&) const = default;
};

// A product's approval rules: `critical` applies to patches of impact
// critical, `recommended` to all others.
struct PatchRules {
  int critical = 0;     // ApprovalRule
  int recommended = 0;  // ApprovalRule
  int install = 0;      // InstallRule

  int GetInstall() const { return install; }

  bool operator==(const PatchRules&) const = default;
};

}  // namespace halvo

// The short log form of a patch: "id|title version".
template <>
struct fmt::formatter<halvo::Patch> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const halvo::Patch& patch, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}|{} {}", patch.id, patch.title, patch.availableVersion);
  }
};
