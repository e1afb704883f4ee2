#include "common/data/software_policy.h"

#include <stdexcept>
#include <vector>

#include "common/data/patch_types.h"
#include "common/global_names.h"
#include "common/logger/logger.h"

namespace halvo {

namespace {
using patch_types::kKeltoWpm;
constexpr int kIndexOrder[] = {static_cast<int>(PatchLibrary::Winget), kKeltoWpm, static_cast<int>(PatchLibrary::Opswat),
                               static_cast<int>(PatchLibrary::Catalog)};
}  // namespace

SoftwarePolicy::SoftwarePolicy() { BuildIndex({}); }

SoftwarePolicy::SoftwarePolicy(ParsedPolicy parsed, const PolicyConfig& config)
    : products_(std::move(parsed.products)),
      overrides_(std::move(parsed.overrides)),
      forceTerminateAll_(config.forceTerminate),
      updateIfCurrentVersionUnknown_(config.updateIfCurrentVersionUnknown),
      ringSettingsEnabled_(config.ringSettingsEnabled) {
  BuildIndex(parsed.patchesPerEngine);
}

void SoftwarePolicy::BuildIndex(const std::unordered_map<int, std::size_t>& patchesPerEngine) {
  for (int library : kIndexOrder) {
    auto& engine = providerIndex_[library];
    if (const auto count = patchesPerEngine.find(library); count != patchesPerEngine.end()) {
      engine.reserve(count->second);
    }
  }
  std::vector<PatchMap*> engines;
  for (auto& [productId, product] : products_) {
    if (!product.patches.empty() || !product.isMicrosoft) {
      // A large policy holds tens of thousands of patches, so each one is kept once: the
      // product hands its patch over to the index (to the last of its engines; the others
      // get a copy), and the products keep their rules and ring availability.
      while (!product.patches.empty()) {
        auto node = product.patches.extract(product.patches.begin());
        Patch& patch = node.mapped();
        patch.forceTerminate = patch.forceTerminate || IsForceTerminateEnabled(patch.title);
        engines.clear();
        for (int provider : patch.providers) {
          if (provider == 0) continue;
          const auto entry = providerIndex_.find(provider);
          if (entry != providerIndex_.end()) engines.push_back(&entry->second);
        }
        if (engines.empty()) continue;
        // The first patch inserted under an id stays.
        for (std::size_t i = 0; i + 1 < engines.size(); ++i) engines[i]->try_emplace(node.key(), patch);
        engines.back()->insert(std::move(node));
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
