#pragma once
// The policy of one run: products and overrides of the policy document, the three
// switches of the policy configuration, and the policy's patches indexed by engine.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/data/policy_config.h"
#include "common/data/policy_product.h"

namespace halvo {

class SoftwarePolicy {
 public:
  using PatchMap = std::unordered_map<std::string, Patch>;

  // An empty policy: no products, four empty engine entries.
  SoftwarePolicy();
  SoftwarePolicy(ParsedPolicy parsed, const PolicyConfig& config);

  // The engine's patches that no other engine offers. Raises std::runtime_error
  // "Patch provider is not initialized" for an engine outside 1 to 4.
  PatchMap GetProviderPatches(int library) const;
  // The engine's whole entry, multi-engine patches included; same error.
  const PatchMap& GetProvider(int library) const;

  bool IsForceTerminateEnabled(const std::string& title) const;
  bool UpdateIfCurrentVersionUnknown() const { return updateIfCurrentVersionUnknown_; }
  bool IsRingSettingsEnabled() const { return ringSettingsEnabled_; }

  // The products' rules and ring availability. Their patches live in the index only: each
  // product hands them over when the index is built.
  const std::unordered_map<std::string, PolicyProduct>& GetProducts() const { return products_; }
  const std::unordered_map<std::string, int>& GetOverrides() const { return overrides_; }

 private:
  void BuildIndex(const std::unordered_map<int, std::size_t>& patchesPerEngine);

  std::unordered_map<std::string, PolicyProduct> products_;
  std::unordered_map<std::string, int> overrides_;
  bool forceTerminateAll_ = false;
  bool updateIfCurrentVersionUnknown_ = false;
  bool ringSettingsEnabled_ = false;
  std::unordered_map<int, PatchMap> providerIndex_;
};

}  // namespace halvo
