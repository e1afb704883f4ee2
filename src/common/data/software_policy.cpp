#include "common/data/software_policy.h"

#include <stdexcept>

#include "common/data/patch_types.h"
#include "common/global_names.h"
#include "common/logger/logger.h"

namespace halvo {

namespace {
constexpr int kKeltoWpm = static_cast<int>(PatchLibrary::KeltoWpm);
constexpr int kIndexOrder[] = {static_cast<int>(PatchLibrary::Winget), kKeltoWpm, static_cast<int>(PatchLibrary::Opswat),
                               static_cast<int>(PatchLibrary::Catalog)};
}  // namespace

SoftwarePolicy::SoftwarePolicy() { BuildIndex(); }

SoftwarePolicy::SoftwarePolicy(ParsedPolicy parsed, const PolicyConfig& config)
    : products_(std::move(parsed.products)),
      overrides_(std::move(parsed.overrides)),
      forceTerminateAll_(config.forceTerminate),
      updateIfCurrentVersionUnknown_(config.updateIfCurrentVersionUnknown),
      ringSettingsEnabled_(config.ringSettingsEnabled) {
  BuildIndex();
}

void SoftwarePolicy::BuildIndex() {
  for (int library : kIndexOrder) providerIndex_.try_emplace(library);
  for (const auto& [productId, product] : products_) {
    if (!product.patches.empty() || !product.isMicrosoft) {
      for (const auto& [patchId, patch] : product.patches) {
        // Each entry is copied once, straight into its engine's map.
        const bool forceTerminate = patch.forceTerminate || IsForceTerminateEnabled(patch.title);
        for (int provider : patch.providers) {
          if (provider == 0) continue;
          const auto entry = providerIndex_.find(provider);
          if (entry == providerIndex_.end()) continue;
          const auto [indexed, added] = entry->second.try_emplace(patchId, patch);
          if (added) indexed->second.forceTerminate = forceTerminate;
        }
      }
      continue;
    }
    // A Microsoft product without patches is patched as a whole by KeltoWPM.
    Patch productLevel;
    productLevel.id = product.productUid;
    productLevel.productId = product.productUid;
    productLevel.providers = {kKeltoWpm};
    productLevel.title = product.productName;
    productLevel.type = static_cast<int>(PatchType::Patch);
    providerIndex_.at(kKeltoWpm).try_emplace(productLevel.id, std::move(productLevel));
  }
}

const SoftwarePolicy::PatchMap& SoftwarePolicy::GetProvider(int library) const {
  const auto entry = providerIndex_.find(library);
  if (entry == providerIndex_.end()) throw std::runtime_error("Patch provider is not initialized");
  return entry->second;
}

SoftwarePolicy::PatchMap SoftwarePolicy::GetProviderPatches(int library) const {
  PatchMap patches;
  for (const auto& [id, patch] : GetProvider(library)) {
    if (patch.providers.size() < 2) patches.emplace(id, patch);
  }
  return patches;
}

bool SoftwarePolicy::IsForceTerminateEnabled(const std::string& title) const {
  if (forceTerminateAll_) {
    HALVO_LOG_DEBUG("Product [{}] has force terminate enabled by policy config", title);
    return true;
  }
  if (software_policy::ForceTerminateProducts().contains(title)) {
    HALVO_LOG_DEBUG("Product [{}] has force terminate enabled", title);
    return true;
  }
  return false;
}

}  // namespace halvo
