/*
 * Builds parsed policies from small product and patch fixtures and checks how SoftwarePolicy
 * spreads their patches into per-engine maps. Engines 1 to 4 exist even in an empty policy, and
 * any other engine number throws on lookup. GetProvider holds every patch of an engine, while
 * GetProviderPatches holds only the patches tied to that single engine. Once a product's patches
 * are indexed, its own patch map is left empty. The tests also cover duplicate ids, product-level
 * patches, and a force-terminate flag that is fixed when the index is built.
 */
#include "common/data/software_policy.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Every patch gets productId "prod", whichever product it is placed in. The title defaults to "T".
Patch MakePatch(const std::string& id, std::set<int> providers, const std::string& title = "T") {
  Patch patch;
  patch.id = id;
  patch.productId = "prod";
  patch.providers = std::move(providers);
  patch.title = title;
  return patch;
}

// Patches are keyed by id, so emplace drops a second patch with the same id in one list.
// productName becomes id plus " name", which the product-level patch later carries as its title.
PolicyProduct MakeProduct(const std::string& id, bool microsoft, std::vector<Patch> patches) {
  PolicyProduct product;
  product.productUid = id;
  product.productName = id + " name";
  product.isMicrosoft = microsoft;
  for (auto& patch : patches) product.patches.emplace(patch.id, std::move(patch));
  return product;
}

// Products are keyed by productUid. The first PolicyConfig field is forceTerminateAll, and the
// other two fields are fixed for every test.
SoftwarePolicy MakePolicy(std::vector<PolicyProduct> products, bool forceTerminateAll = false) {
  ParsedPolicy parsed;
  for (auto& product : products) parsed.products.emplace(product.productUid, std::move(product));
  return SoftwarePolicy(std::move(parsed), PolicyConfig{forceTerminateAll, true, false});
}

TEST(SoftwarePolicy, EmptyPolicyHasFourEmptyEngines) {
  const SoftwarePolicy empty;
  const auto policy = MakePolicy({});
  // A default-constructed policy and one built from no products must behave the same.
  for (const auto* p : {&empty, &policy}) {
    for (int library : {1, 2, 3, 4}) EXPECT_TRUE(p->GetProvider(library).empty());
    EXPECT_TRUE(p->GetProviderPatches(1).empty());
    // Numbers outside 1 to 4 throw runtime_error from both getters, and GetProviderPatches throws
    // with this exact message.
    for (int library : {0, 5, 7}) {
      try {
        p->GetProviderPatches(library);
        ADD_FAILURE() << library;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Patch provider is not initialized");
      }
      EXPECT_THROW(p->GetProvider(library), std::runtime_error);
    }
  }
  EXPECT_TRUE(policy.UpdateIfCurrentVersionUnknown());
  EXPECT_FALSE(policy.IsRingSettingsEnabled());
}

TEST(SoftwarePolicy, IndexesPatchesUnderEachOfTheirEngines) {
  const auto policy = MakePolicy({
      MakeProduct("office", true, {MakePatch("shared", {1, 4}), MakePatch("solo", {1}), MakePatch("odd", {0, 5})}),
      MakeProduct("teams", true, {}),
      MakeProduct("empty", false, {}),
  });
  EXPECT_TRUE(policy.GetProvider(1).contains("shared"));
  EXPECT_TRUE(policy.GetProvider(4).contains("shared"));
  EXPECT_FALSE(policy.GetProviderPatches(1).contains("shared")) << "multi-engine patches are left out";
  EXPECT_FALSE(policy.GetProviderPatches(4).contains("shared"));
  EXPECT_TRUE(policy.GetProviderPatches(1).contains("solo"));
  // "odd" lists only engines 0 and 5, so no existing engine holds it.
  EXPECT_FALSE(policy.GetProvider(1).contains("odd"));

  // A Microsoft product without patches becomes one product-level KeltoWPM patch.
  ASSERT_TRUE(policy.GetProvider(4).contains("teams"));
  const Patch& productLevel = policy.GetProvider(4).at("teams");
  EXPECT_EQ(productLevel.productId, "teams");
  EXPECT_EQ(productLevel.title, "teams name");
  EXPECT_EQ(productLevel.type, 2);
  EXPECT_EQ(productLevel.providers, (std::set<int>{4}));
  // "office" has patches of its own, so it gets no product-level entry. "empty" is not flagged, so
  // the size is 2: "shared" plus "teams".
  EXPECT_FALSE(policy.GetProvider(4).contains("office"));
  EXPECT_EQ(policy.GetProvider(4).size(), 2u);

  // Each patch is held once, in the index: the products keep their other data.
  EXPECT_TRUE(policy.GetProducts().at("office").patches.empty());
  EXPECT_EQ(policy.GetProducts().at("office").productName, "office name");
  // Both engines return the same patch under "shared".
  EXPECT_EQ(policy.GetProvider(1).at("shared"), policy.GetProvider(4).at("shared"));
}

TEST(SoftwarePolicy, TheFirstPatchMetUnderAnIdStaysInEachEngine) {
  // The products map is unordered, so which product comes first is read from the policy itself.
  const auto policy = MakePolicy({MakeProduct("a", false, {MakePatch("dup", {1, 2}, "from a")}),
                                  MakeProduct("b", false, {MakePatch("dup", {2}, "from b")})});
  // Engine 2 keeps the title of whichever product the map yields first. Engine 1 only ever met a's
  // patch.
  const std::string first = policy.GetProducts().begin()->first;
  EXPECT_EQ(policy.GetProvider(2).at("dup").title, "from " + first);
  EXPECT_EQ(policy.GetProvider(1).at("dup").title, "from a");
}

TEST(SoftwarePolicy, ForceTerminateIsDecidedWhenTheIndexIsBuilt) {
  // Each call makes a fresh vector, because MakePolicy takes its products by value and moves them
  // into the policy.
  const auto products = [] {
    return std::vector<PolicyProduct>{MakeProduct(
        "p", false, {MakePatch("vm", {2}, "VMware Horizon Client"), MakePatch("vmx", {2}, "VMware Horizon Client (X64)"),
                     MakePatch("other", {2}, "Other")})};
  };
  const auto byList = MakePolicy(products());
  EXPECT_TRUE(byList.GetProvider(2).at("vm").forceTerminate);
  // A title that only starts with the listed name does not set the flag.
  EXPECT_FALSE(byList.GetProvider(2).at("vmx").forceTerminate) << "only the exact title counts";
  EXPECT_FALSE(byList.GetProvider(2).at("other").forceTerminate);

  // With forceTerminateAll set, every patch of the engine is flagged regardless of its title.
  const auto all = MakePolicy(products(), true);
  for (const auto& [id, patch] : all.GetProvider(2)) EXPECT_TRUE(patch.forceTerminate) << id;
}

}  // namespace
}  // namespace halvo
