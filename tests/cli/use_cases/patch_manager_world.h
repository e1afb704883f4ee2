/*
 * Gathers the fakes a PatchManager needs, builds fake engines keyed by library id on demand, and
 * lets tests add policy products and patches before making a SoftwarePolicy from them. Engine()
 * registers each fake in both engines, which tests use to set results and read calls, and
 * providers, which the manager receives. All engines share one journal, so the order of calls
 * across engines can be checked.
 */
#pragma once
// A patch manager over fake engines and services, with a policy built patch by patch.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/use_cases/patch_manager.h"
#include "common/data/software_policy.h"
#include "fakes/fake_patch_services.h"
#include "fakes/fake_patcher.h"
#include "fakes/fake_system_info_getter.h"
#include "fakes/patch_builders.h"
#include "support/temp_folder.h"

namespace halvo::test {

// Converts the enums to ints in PatchRules' order: critical, recommended, install.
inline PatchRules Rules(ApprovalRule critical, ApprovalRule recommended, InstallRule install) {
  return PatchRules{static_cast<int>(critical), static_cast<int>(recommended), static_cast<int>(install)};
}

class World {
 public:
  std::shared_ptr<FakeSystemInfoGetter> systemInfo = std::make_shared<FakeSystemInfoGetter>();
  std::shared_ptr<FakePatchStorage> storage = std::make_shared<FakePatchStorage>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakePreDownloadCache> cache = std::make_shared<FakePreDownloadCache>();
  std::shared_ptr<FakeCookieReporter> cookies = std::make_shared<FakeCookieReporter>();
  // temp is declared before paths on purpose, since members are initialized in declaration order
  // and paths is built from temp.
  TempFolder temp;
  std::shared_ptr<HalvoPaths> paths = temp.MakePaths();
  ParsedPolicy parsed;
  PolicyConfig config;
  ProviderMap providers;
  // This mirrors providers with the concrete FakePatcher type. Entries placed in providers
  // directly, such as throwing engines, do not appear here.
  std::map<int, std::shared_ptr<FakePatcher>> engines;
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();

  // Idempotent: the first call creates the fake, names it after the library, gives it the shared
  // journal and registers it, and later calls return the same fake.
  FakePatcher& Engine(PatchLibrary library) {
    const int id = static_cast<int>(library);
    auto& engine = engines[id];
    if (!engine) {
      engine = std::make_shared<FakePatcher>();
      engine->name = patch_types::LibraryName(id);
      engine->journal = journal;
      providers[id] = engine;
    }
    return *engine;
  }
  // The int form, as patch_types' constants and the records carry a library.
  FakePatcher& Engine(int library) { return Engine(static_cast<PatchLibrary>(library)); }

  // The rules (critical Auto, recommended Manual, install Install by default) apply only when the
  // product is first created, and later calls ignore them.
  PolicyProduct& Product(const std::string& productId,
                         PatchRules rules = Rules(ApprovalRule::Auto, ApprovalRule::Manual, InstallRule::Install)) {
    auto [it, added] = parsed.products.try_emplace(productId);
    if (added) {
      it->second.productUid = productId;
      it->second.productName = "Name of " + productId;
      it->second.rules = rules;
    }
    return it->second;
  }

  // Puts the patch into the policy (for the engine, unless providers are given) and lets
  // the engine find it in the given state.
  Patch Offer(PatchLibrary library, PatchSpec spec, PatchState state = PatchState::NotPatched,
              std::string installedVersion = "", int extraCode = 0) {
    // With no providers given, the patch is tied to the library offering it.
    if (spec.providers.empty()) spec.providers = {static_cast<int>(library)};
    const Patch patch = MakePatch(spec);
    Product(patch.productId).patches[patch.id] = patch;
    Engine(library).Finds(MakeFinding(patch, state, static_cast<int>(library), std::move(installedVersion), extraCode));
    return patch;
  }
  Patch Offer(int library, PatchSpec spec, PatchState state = PatchState::NotPatched, std::string installedVersion = "",
              int extraCode = 0) {
    return Offer(static_cast<PatchLibrary>(library), std::move(spec), state, std::move(installedVersion), extraCode);
  }

  // A fresh policy is built from the current parsed and config values on every call, so changes
  // made between calls are picked up.
  SoftwarePolicy Policy() const { return SoftwarePolicy(parsed, config); }

  std::unique_ptr<PatchManager> Manager(bool downloadDuringScan = false) {
    return std::make_unique<PatchManager>(providers, systemInfo, storage, settings, paths, cache, downloadDuringScan,
                                          cookies);
  }
};

// Patch id to reported status, whatever the order of the entries.
inline std::map<std::string, int> StatusById(const std::vector<PatchReportEntry>& entries) {
  // When two entries share a patch id, the later one's status overwrites the earlier one.
  std::map<std::string, int> statuses;
  for (const auto& entry : entries) statuses[entry.patch.id] = entry.status;
  return statuses;
}

// Keeps the entries' order and any duplicates, so tests can check exactly what an engine or the
// cache received.
inline std::vector<std::string> Ids(const std::vector<PatchReportEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.patch.id);
  return ids;
}

}  // namespace halvo::test
