/*
 * Exercises `PatchManager::Scan` end to end through `test::World` fakes. Each test offers patches
 * to engines, runs a scan of the world's policy, then reads each patch's report status by id (or
 * its absence), along with captured log lines. The table-driven cases cover admission by state,
 * extra code, pending reboot and architecture, installed-product marks, ring holds and the
 * per-product rule order. Later tests follow the engine road: id order, apply-now narrowing, and
 * how read failures, engine errors and exceptions end a scan. A fresh `World` per row keeps fake
 * storage and engine state from leaking between cases.
 */
#include <gtest/gtest.h>

#include "cli/use_cases/patch_manager_world.h"
#include "common/data/patch_types.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using test::LogCapture;
using test::PatchSpec;
using test::Rules;
using test::StatusById;
using test::World;

using patch_types::kCatalog;
using patch_types::kKeltoWpm;
using patch_types::kOpswat;
using patch_types::kWinget;

// A patch with no entry is looked up as -1 so it compares cleanly against a status column.
constexpr int kNone = -1;  // no report entry

// Rows: NotPatched is admitted as status 1, and Patched or NotApplicable are skipped with a logged
// state. A nonzero extra code (4) admits even a Patched patch. Pending reboot is checked before
// architecture. An X64 installer is refused on a 32-bit device, while X86 on 64-bit and any Patch
// type pass.
TEST(ScanSelection, AdmitsByStateExtraCodePendingRebootAndArchitecture) {
  const struct Row {
    const char* why;
    PatchType type;
    Architecture arch;
    PatchState state;
    int extraCode;
    bool pendingReboot;
    bool device64;
    int status;
    std::string log;
  } rows[] = {
      {"missing patch", PatchType::Patch, Architecture::X64, PatchState::NotPatched, 0, false, true, 1, ""},
      {"patched", PatchType::Patch, Architecture::X64, PatchState::Patched, 0, false, true, kNone,
       "Skipping p|Title p 1.0 due to State[patched]"},
      {"not applicable", PatchType::Patch, Architecture::X64, PatchState::NotApplicable, 0, false, true, kNone,
       "Skipping p|Title p 1.0 due to State[not_applicable]"},
      {"extra code admits any state", PatchType::Patch, Architecture::X64, PatchState::Patched, 4, false, true, 1, ""},
      {"pending reboot before architecture", PatchType::Installer, Architecture::X64, PatchState::NotPatched, 0, true,
       false, kNone, "Skipping p|Title p 1.0 due to pending reboot"},
      {"x64 installer on 32-bit", PatchType::Installer, Architecture::X64, PatchState::NotPatched, 0, false, false,
       kNone, "Skipping p|Title p 1.0 due to Patch Architecture[X64], Device Architecture[X86]"},
      {"x86 installer on 64-bit", PatchType::Installer, Architecture::X86, PatchState::NotPatched, 0, false, true, 1,
       ""},
      {"patch type ignores architecture", PatchType::Patch, Architecture::Arm64, PatchState::NotPatched, 0, false,
       false, 1, ""},
  };
  for (const auto& row : rows) {
    World world;
    world.systemInfo->is64Bit = row.device64;
    world.Offer(kOpswat, {.id = "p", .type = row.type, .arch = row.arch}, row.state, "", row.extraCode);
    // Marks the patch id as waiting for a reboot in the fake storage.
    if (row.pendingReboot) world.storage->pendingReboot->insert("p");
    LogCapture log;
    const auto outcome = world.Manager()->Scan(world.Policy());
    EXPECT_EQ(outcome.scanReport.code, 0) << row.why;
    const auto statuses = StatusById(outcome.scanReport.entries);
    // An id missing from the entries reads as kNone, so "no entry" rows compare like any status.
    EXPECT_EQ(statuses.contains("p") ? statuses.at("p") : kNone, row.status) << row.why;
    if (!row.log.empty()) {
      EXPECT_TRUE(log.Contains(row.log)) << row.why;
    }
    // For the pending-reboot row, the device is also 32-bit with an X64 installer. The absent
    // architecture message proves the reboot check ran first and stopped evaluation.
    if (row.pendingReboot) {
      EXPECT_FALSE(log.Contains("due to Patch Architecture")) << row.why;
    }
  }
}

// p-patch is Patched, so product P counts as installed, p-inst is skipped, and p-patch itself gets
// no entry. R's patch is only NotApplicable, so R is not installed and r-inst is reported, like
// Q's.
TEST(ScanSelection, InstalledMarksComeFromPatchesEvenWhenTheyAreNotReported) {
  // A patched patch of P makes its installers "already installed"; Q has no such patch.
  World world;
  world.Offer(kOpswat, {.id = "p-patch", .productId = "P", .type = PatchType::Patch}, PatchState::Patched, "3.1");
  world.Offer(kOpswat, {.id = "p-inst", .productId = "P", .type = PatchType::Installer});
  world.Offer(kOpswat, {.id = "q-inst", .productId = "Q", .type = PatchType::Installer});
  world.Offer(kOpswat, {.id = "r-na", .productId = "R", .type = PatchType::Patch}, PatchState::NotApplicable);
  world.Offer(kOpswat, {.id = "r-inst", .productId = "R", .type = PatchType::Installer});
  LogCapture log;
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(StatusById(outcome.scanReport.entries), (std::map<std::string, int>{{"q-inst", 1}, {"r-inst", 1}}));
  EXPECT_TRUE(log.Contains("Skipping p-inst|Title p-inst 1.0 due to product already installed"));
  // The installed version of a skipped finding is not recorded.
  EXPECT_EQ(outcome.scanReport.GetInstalledVersion("P"), "");
}

TEST(ScanSelection, InstallerOfTheDeviceArchitectureIsOfferedWhenOnlyAnotherIsInstalled) {
  World world;  // 64-bit device, product installed only as X86
  world.Offer(kOpswat, {.id = "patch86", .productId = "P", .type = PatchType::Patch, .arch = Architecture::X86},
              PatchState::Patched);
  world.Offer(kOpswat, {.id = "inst64", .productId = "P", .type = PatchType::Installer, .arch = Architecture::X64});
  world.Offer(kOpswat, {.id = "inst86", .productId = "P", .type = PatchType::Installer, .arch = Architecture::X86});
  // Only inst64 gets an entry (status 3); inst86 leaves no entry at all.
  const auto outcome = world.Manager()->Scan(world.Policy());
  // Chosen first, but rejected because the product is installed.
  EXPECT_EQ(StatusById(outcome.scanReport.entries), (std::map<std::string, int>{{"inst64", 3}}));
}

// Opswat scans before Catalog, so P keeps Opswat's "1.5" and Catalog's "9.9" does not replace it.
// An empty installed version leaves Q with "".
TEST(ScanSelection, FirstAdmittedInstalledVersionOfAProductIsKeptAcrossEngines) {
  World world;
  world.Offer(kOpswat, {.id = "a", .productId = "P"}, PatchState::NotPatched, "1.5");
  world.Offer(kCatalog, {.id = "b", .productId = "P"}, PatchState::NotPatched, "9.9");
  world.Offer(kCatalog, {.id = "c", .productId = "Q"}, PatchState::NotPatched, "");
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(outcome.scanReport.GetInstalledVersion("P"), "1.5");
  EXPECT_EQ(outcome.scanReport.GetInstalledVersion("Q"), "");
}

// Rows: with the ring off or a non-catalog provider set, status is 1. A catalog patch whose
// release id the product lists gets 1. An unlisted release id gets 6. A release id of 0 gets 6
// even when the product lists 77.
TEST(ScanSelection, RingSettingsHoldBackCatalogPatchesNotYetReleasedToTheRing) {
  const struct Row {
    const char* why;
    bool ringEnabled;
    std::set<int> providers;
    std::int64_t releaseId;
    bool productListsRelease;
    int status;
    std::string log;
  } rows[] = {
      {"ring off", false, {2}, 0, false, 1, ""},
      {"not from catalog", true, {1}, 0, false, 1, ""},
      {"released to the ring", true, {2}, 77, true, 1, "Patch [p] is available for this ring"},
      {"not released", true, {2}, 77, false, 6, "Patch [p] is not available for this ring"},
      {"no release id", true, {2}, 0, true, 6, "Patch [p] has no ReleaseId, cannot be filtered by ring"},
  };
  for (const auto& row : rows) {
    World world;
    world.config.ringSettingsEnabled = row.ringEnabled;
    // Provider set {2} sends the patch to the catalog engine; any other set sends it to Opswat.
    const auto engine = row.providers.contains(2) ? kCatalog : kOpswat;
    // `versionLinkId` carries the release id that the ring check compares against the product's
    // list.
    world.Offer(engine, {.id = "p", .productId = "P", .providers = row.providers, .versionLinkId = row.releaseId});
    if (row.productListsRelease) world.Product("P").availableForThisRing.insert(77);
    LogCapture log;
    const auto outcome = world.Manager()->Scan(world.Policy());
    EXPECT_EQ(StatusById(outcome.scanReport.entries).at("p"), row.status) << row.why;
    if (!row.log.empty()) {
      EXPECT_TRUE(log.Contains(row.log)) << row.why;
    }
    if (!row.ringEnabled) {
      EXPECT_FALSE(log.Contains("for this ring")) << row.why;
    }
  }
}

TEST(ScanSelection, RingCheckOfAProductMissingFromThePolicyHoldsThePatchBack) {
  World world;
  world.config.ringSettingsEnabled = true;
  LogCapture log;
  // Called directly with a product absent from the policy, the check answers false instead of
  // letting the patch through.
  EXPECT_FALSE(patch_manager::IsAvailableForRing(world.Policy(), test::MakePatch({.id = "p", .productId = "gone"})));
  EXPECT_TRUE(log.Contains("Product [gone] not found in policy"));
}

// "held" is offered first, yet ready entries are ordered ahead of pending-ring ones.
TEST(ScanSelection, ReadyEntriesComeBeforePendingRingEntries) {
  World world;
  world.config.ringSettingsEnabled = true;
  world.Offer(kCatalog, {.id = "held", .productId = "A", .versionLinkId = 5});
  world.Offer(kCatalog, {.id = "ready", .productId = "B", .versionLinkId = 6});
  world.Product("B").availableForThisRing.insert(6);
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(test::Ids(outcome.scanReport.entries), (std::vector<std::string>{"ready", "held"}));
}

// Rule order per row: product missing from policy, then installer under NotApplicable, then
// self-service (1), then override, then impact rules (critical uses the first rule; recommended
// and optional use the second). Auto gives 1, or 6 when pending ring; Manual gives 2, or 6; Reject
// gives 3 either way. An override of 0 leaves no entry.
TEST(ProductDecision, DecidesEachPatchByTheFirstRuleThatApplies) {
  const struct Row {
    const char* why;
    PatchType type;
    Impact impact;
    PatchRules rules;
    bool inPolicy;
    bool selfService;
    std::optional<int> override_;
    int normal;
    int pendingRing;
    std::string log;
  } rows[] = {
      {"product not in policy, even self-service", PatchType::Patch, Impact::Critical,
       Rules(ApprovalRule::Auto, ApprovalRule::Auto, InstallRule::Install), false, true, {}, kNone, kNone,
       "Skipping p Not found on Policy products"},
      {"installer under na", PatchType::Installer, Impact::Critical,
       Rules(ApprovalRule::Auto, ApprovalRule::Auto, InstallRule::NotApplicable), true, true, 1, kNone, kNone,
       "Skipping p due to Type[installer] with InstallerRule[na]"},
      {"self-service beats override", PatchType::Patch, Impact::Critical,
       Rules(ApprovalRule::Reject, ApprovalRule::Reject, InstallRule::Install), true, true, 3, 1, 1,
       "Patch [p] for self-service jobs is auto-approved!!!"},
      {"self-service installer", PatchType::Installer, Impact::Critical,
       Rules(ApprovalRule::Reject, ApprovalRule::Reject, InstallRule::Ignore), true, true, {}, 1, 1, ""},
      {"override beats impact rules", PatchType::Patch, Impact::Critical,
       Rules(ApprovalRule::Reject, ApprovalRule::Reject, InstallRule::Install), true, false, 2, 2, 2,
       "Patch p|Title p 1.0 is [manual] due to OVERRIDE"},
      {"override of 0 leaves no entry", PatchType::Patch, Impact::Critical,
       Rules(ApprovalRule::Auto, ApprovalRule::Auto, InstallRule::Install), true, false, 0, kNone, kNone, ""},
      {"critical auto", PatchType::Patch, Impact::Critical,
       Rules(ApprovalRule::Auto, ApprovalRule::Reject, InstallRule::Install), true, false, {}, 1, 6, ""},
      {"critical reject", PatchType::Patch, Impact::Critical,
       Rules(ApprovalRule::Reject, ApprovalRule::Auto, InstallRule::Install), true, false, {}, 3, 3, ""},
      {"recommended manual", PatchType::Patch, Impact::Recommended,
       Rules(ApprovalRule::Reject, ApprovalRule::Manual, InstallRule::Install), true, false, {}, 2, 6, ""},
      {"optional uses recommended", PatchType::Patch, Impact::Optional,
       Rules(ApprovalRule::Reject, ApprovalRule::Auto, InstallRule::Install), true, false, {}, 1, 6, ""},
      {"unknown rule", PatchType::Patch, Impact::Critical, PatchRules{9, 9, 1}, true, false, {}, kNone, kNone,
       "Skipping p|Title p 1.0 with Unknown Impact"},
      {"installer ignore", PatchType::Installer, Impact::Critical,
       Rules(ApprovalRule::Auto, ApprovalRule::Auto, InstallRule::Ignore), true, false, {}, 3, 3, ""},
      {"installer install, product absent", PatchType::Installer, Impact::Critical,
       Rules(ApprovalRule::Reject, ApprovalRule::Reject, InstallRule::Install), true, false, {}, 1, 6,
       "Adding to Candidate installer for product P: [patchId: p, arch: X64, majorVersion: 1, has_user: false]"},
      {"installer override", PatchType::Installer, Impact::Critical,
       Rules(ApprovalRule::Auto, ApprovalRule::Auto, InstallRule::Ignore), true, false, 2, 2, 2,
       "Adding overriden Candidate installer for product P: [patchId: p, arch: X64, majorVersion: 1, has_user: false]"},
      {"installer with unknown install rule", PatchType::Installer, Impact::Critical, PatchRules{1, 1, 0}, true, false,
       {}, kNone, kNone, "Skipping p|Title p 1.0 with Status[undecided]"},
      {"unknown patch type", PatchType::Unknown, Impact::Critical,
       Rules(ApprovalRule::Auto, ApprovalRule::Auto, InstallRule::Install), true, false, {}, kNone, kNone,
       "Skipping p|Title p 1.0 with Status[undecided]"},
  };
  // The whole table runs twice: once normally and once with every catalog patch pending ring. The
  // pendingRing column shows which statuses the ring hold changes.
  for (const bool pendingRing : {false, true}) {
    for (const auto& row : rows) {
      World world;
      world.config.ringSettingsEnabled = pendingRing;  // catalog patch without release id: pending ring
      world.Offer(kCatalog, {.id = "p", .productId = "P", .type = row.type, .impact = row.impact});
      world.Product("P").rules = row.rules;
      // An engine may report a finding under a product the policy does not have.
      if (!row.inPolicy) world.engines[2]->scanResult.payload.at("p").patch.productId = "Gone";
      // Self-service is set as the list of patch ids the fake storage returns.
      if (row.selfService) world.storage->selfService = std::vector<std::string>{"p"};
      // An override is keyed by patch id in the parsed policy data.
      if (row.override_) world.parsed.overrides["p"] = *row.override_;
      LogCapture log;
      const auto outcome = world.Manager()->Scan(world.Policy());
      const auto statuses = StatusById(outcome.scanReport.entries);
      // Chooses the expected column for the current pass.
      const int expected = pendingRing ? row.pendingRing : row.normal;
      EXPECT_EQ(statuses.contains("p") ? statuses.at("p") : kNone, expected)
          << row.why << (pendingRing ? " (pending ring)" : "");
      if (!row.log.empty()) {
        EXPECT_TRUE(log.Contains(row.log)) << row.why;
      }
    }
  }
}

TEST(ProductDecision, InstallersOfOneProductYieldOnePerArchitectureAndAnIgnoredDefault) {
  World world;  // 64-bit device, product not installed
  // In P, x64 is reported as 1, x86 as 3, and x64-user gets no entry.
  world.Offer(kOpswat, {.id = "x64", .productId = "P", .type = PatchType::Installer, .arch = Architecture::X64});
  world.Offer(kOpswat, {.id = "x64-user", .productId = "P", .type = PatchType::Installer, .arch = Architecture::X64,
                        .title = "App User"});
  world.Offer(kOpswat, {.id = "x86", .productId = "P", .type = PatchType::Installer, .arch = Architecture::X86});
  // Product Q ignores its installers: all rejected, the best one is the default.
  world.Product("Q", Rules(ApprovalRule::Auto, ApprovalRule::Auto, InstallRule::Ignore));
  // Both Q installers get 3, and only q64 (the better-ranked X64 key) is flagged as default.
  world.Offer(kOpswat, {.id = "q64", .productId = "Q", .type = PatchType::Installer, .arch = Architecture::X64});
  world.Offer(kOpswat, {.id = "q86", .productId = "Q", .type = PatchType::Installer, .arch = Architecture::X86});
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(StatusById(outcome.scanReport.entries),
            (std::map<std::string, int>{{"x64", 1}, {"x86", 3}, {"q64", 3}, {"q86", 3}}));
  for (const auto& entry : outcome.scanReport.entries) EXPECT_EQ(entry.isDefault, entry.patch.id == "q64");
  // One product's entries stay side by side.
  const auto ids = test::Ids(outcome.scanReport.entries);
  // The index distance of 1 checks that Q's two entries sit next to each other.
  const auto q = std::find(ids.begin(), ids.end(), "q64") - ids.begin();
  const auto q2 = std::find(ids.begin(), ids.end(), "q86") - ids.begin();
  EXPECT_EQ(std::abs(q - q2), 1);
}

// Unlike the previous test's 3 for x86, each chosen installer here reports its own override value:
// x64 gives 2 and x86 gives 1.
TEST(ProductDecision, ChosenInstallerKeepsItsOverrideStatus) {
  World world;
  world.Offer(kOpswat, {.id = "x64", .productId = "P", .type = PatchType::Installer, .arch = Architecture::X64});
  world.Offer(kOpswat, {.id = "x86", .productId = "P", .type = PatchType::Installer, .arch = Architecture::X86});
  world.parsed.overrides["x64"] = 2;
  world.parsed.overrides["x86"] = 1;
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(StatusById(outcome.scanReport.entries), (std::map<std::string, int>{{"x64", 2}, {"x86", 1}}));
}

// The journal shows scans in engine id order (opswat, CATALOG, keltowpm) regardless of offer
// order, and entries follow the same order. Because Catalog also finds "shared", keltowpm is
// handed only "own".
TEST(ScanRoad, EnginesRunInIdOrderAndKeltoWpmGetsOnlyItsOwnPatchesBesideOthers) {
  World world;
  world.Offer(kKeltoWpm, {.id = "shared", .productId = "S", .providers = {2, 4}});
  world.Offer(kKeltoWpm, {.id = "own", .productId = "K"});
  world.Engine(kCatalog).Finds(test::MakeFinding(world.Product("S").patches.at("shared"), PatchState::NotPatched, 2));
  world.Offer(kOpswat, {.id = "o", .productId = "O"});
  LogCapture log;
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(*world.journal, (std::vector<std::string>{"opswat:Scan", "CATALOG:Scan", "keltowpm:Scan"}));
  ASSERT_EQ(world.engines[4]->scanCalls.size(), 1u);
  EXPECT_EQ(world.engines[4]->scanCalls[0].size(), 1u);
  EXPECT_TRUE(world.engines[4]->scanCalls[0].contains("own"));
  EXPECT_TRUE(world.engines[2]->scanCalls[0].contains("shared"));
  EXPECT_EQ(test::Ids(outcome.scanReport.entries), (std::vector<std::string>{"o", "shared", "own"}));
  EXPECT_TRUE(log.Contains("Scanning patches with provider [keltowpm]"));
  EXPECT_TRUE(log.Contains("Found [1] patches with provider [CATALOG]"));

  // Scanned alone, KeltoWPM gets every patch of its entry.
  World alone;
  // The same offer without another engine's finding keeps "shared" in keltowpm's scan input.
  alone.Offer(kKeltoWpm, {.id = "shared", .productId = "S", .providers = {2, 4}});
  alone.Manager()->Scan(alone.Policy());
  EXPECT_TRUE(alone.engines[4]->scanCalls.at(0).contains("shared"));
}

// Opswat and Winget have no patches, so neither is called and the report is empty with code 0.
TEST(ScanRoad, EnginesWithoutPatchesAreNotCalled) {
  World world;
  world.Engine(kOpswat);
  world.Engine(kWinget);
  LogCapture log;
  const auto outcome = world.Manager(true)->Scan(world.Policy());
  EXPECT_EQ(outcome.scanReport.code, 0);
  EXPECT_TRUE(outcome.scanReport.entries.empty());
  EXPECT_TRUE(log.Contains("No patches to scan with provider [opswat]"));
  EXPECT_TRUE(log.Contains("No patches to scan with provider [winget]"));
  EXPECT_TRUE(world.engines[1]->scanCalls.empty());
  // The download stage still runs, one empty list per engine.
  EXPECT_EQ(log.Count("No patches to download with provider ["), 2);
  // The apply-now list is never read in this run.
  EXPECT_EQ(world.storage->applyNowReads, 0);
}

// The apply-now list holds a1 and the unknown "zzz". Opswat is narrowed to the products of listed
// patches: product A keeps a1 and a2, and b1 is dropped. Catalog's c1 is not in any listed
// product, so Catalog is left with nothing to scan.
TEST(ScanRoad, ApplyNowListNarrowsEachEngineToTheProductsOfItsPatches) {
  World world;
  world.Offer(kOpswat, {.id = "a1", .productId = "A"});
  world.Offer(kOpswat, {.id = "a2", .productId = "A"});
  world.Offer(kOpswat, {.id = "b1", .productId = "B"});
  world.Offer(kCatalog, {.id = "c1", .productId = "C"});
  world.storage->applyNow = std::vector<std::string>{"a1", "zzz"};
  LogCapture log;
  auto manager = world.Manager();
  const auto outcome = manager->Scan(world.Policy());
  EXPECT_EQ(StatusById(outcome.scanReport.entries), (std::map<std::string, int>{{"a1", 1}, {"a2", 1}}));
  EXPECT_TRUE(log.Contains("Filtered scan patches to apply-now list to [2] patches, before filtering: [3]"));
  EXPECT_TRUE(log.Contains("No patches to scan with provider [CATALOG]"));
  // A second scan on the same manager does not read the list again, so the read count stays 1.
  manager->Scan(world.Policy());
  EXPECT_EQ(world.storage->applyNowReads, 1);

  // With no apply-now list, there is no filter log, but the list is still read only once across
  // two scans.
  World empty;
  empty.Offer(kOpswat, {.id = "a1", .productId = "A"});
  LogCapture quiet;
  auto emptyManager = empty.Manager();
  emptyManager->Scan(empty.Policy());
  emptyManager->Scan(empty.Policy());
  EXPECT_FALSE(quiet.Contains("Filtered scan patches"));
  EXPECT_EQ(empty.storage->applyNowReads, 1);
}

// A failed read of the apply-now list, missing pending reboots, or a failed self-service read each
// give code 1 with a specific message. No engine is scanned in the apply-now case, and no entries
// are produced when pending reboots are missing.
TEST(ScanRoad, UnreadableRunFiltersOrPendingRebootsFailTheScanInsteadOfWideningIt) {
  World world;
  world.Offer(kOpswat, {.id = "a1", .productId = "A"});
  world.storage->applyNow = tl::make_unexpected(std::string("database is locked"));
  LogCapture log;
  auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(outcome.scanReport.code, 1);
  EXPECT_EQ(outcome.scanReport.message, "Failed to read the apply-now patch list: database is locked");
  EXPECT_TRUE(world.engines[1]->scanCalls.empty());
  EXPECT_TRUE(log.Contains("Scan failed. Error: [Failed to read the apply-now patch list: database is locked]"));

  World reboots;
  reboots.Offer(kOpswat, {.id = "a1", .productId = "A"});
  reboots.storage->pendingReboot = std::nullopt;
  outcome = reboots.Manager()->Scan(reboots.Policy());
  EXPECT_EQ(outcome.scanReport.code, 1);
  EXPECT_EQ(outcome.scanReport.message, "Failed to get patches pending reboot");
  EXPECT_TRUE(outcome.scanReport.entries.empty());

  World selfService;
  selfService.Offer(kOpswat, {.id = "a1", .productId = "A"});
  selfService.storage->selfService = tl::make_unexpected(std::string("gone"));
  outcome = selfService.Manager()->Scan(selfService.Policy());
  EXPECT_EQ(outcome.scanReport.code, 1);
  EXPECT_EQ(outcome.scanReport.message, "Failed to read the self-service patch list: gone");
}

// Catalog returns code 7, so the scan stops: the code and message pass through and Opswat's entry
// stays. Winget is not scanned, the download report stays empty, and no engine receives download
// calls.
TEST(ScanRoad, FailingEngineStopsTheScanWithItsCodeAndKeepsEarlierEntries) {
  World world;
  world.Offer(kOpswat, {.id = "o", .productId = "O"});
  world.Offer(kCatalog, {.id = "c", .productId = "C"});
  world.Offer(kWinget, {.id = "w", .productId = "W"});
  world.engines[2]->scanResult.code = 7;
  world.engines[2]->scanResult.message = "catalog broke";
  LogCapture log;
  const auto outcome = world.Manager(true)->Scan(world.Policy());
  EXPECT_EQ(outcome.scanReport.code, 7);
  EXPECT_EQ(outcome.scanReport.message, "catalog broke");
  EXPECT_EQ(test::Ids(outcome.scanReport.entries), std::vector<std::string>{"o"});
  EXPECT_TRUE(world.engines[3]->scanCalls.empty());
  EXPECT_EQ(outcome.downloadReport, DownloadResult{});
  EXPECT_TRUE(world.engines[1]->downloadCalls.empty());
  EXPECT_TRUE(log.Contains("Failed to scan patches with provider [CATALOG], error [catalog broke]"));
}

// Provider 7 is an uninitialized fake after Opswat in id order. It ends the scan with code 1 and
// its message, and Opswat's entry is kept.
TEST(ScanRoad, ExceptionsBecomeAFailedScan) {
  World world;
  world.Offer(kOpswat, {.id = "o", .productId = "O"});
  world.providers[7] = std::make_shared<test::FakePatcher>();
  LogCapture log;
  auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(outcome.scanReport.code, 1);
  EXPECT_EQ(outcome.scanReport.message, "Patch provider is not initialized");
  EXPECT_EQ(test::Ids(outcome.scanReport.entries), std::vector<std::string>{"o"});
  EXPECT_TRUE(log.Contains("Scan failed. Error: [Patch provider is not initialized]"));

  World throwing;
  throwing.Offer(kOpswat, {.id = "o", .productId = "O"});
  // A thrown `std::runtime_error` is caught, and its `what()` text becomes the report message with
  // code 1.
  throwing.engines[1]->scanFunction = [](const PolicyPatchMap&) -> ScanResult { throw std::runtime_error("boom"); };
  outcome = throwing.Manager()->Scan(throwing.Policy());
  EXPECT_EQ(outcome.scanReport.code, 1);
  EXPECT_EQ(outcome.scanReport.message, "boom");
}

// With no providers, the scan succeeds empty with no download report and no cookie service calls.
TEST(ScanRoad, EmptyProviderMapScansNothing) {
  World world;
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_EQ(outcome.scanReport.code, 0);
  EXPECT_TRUE(outcome.scanReport.entries.empty());
  EXPECT_EQ(outcome.downloadReport, DownloadResult{});
  EXPECT_TRUE(world.cookies->calls.empty());
}

// An engine returning no findings is still logged with a count of 0, and the scan logs that there
// is nothing to report.
TEST(ScanRoad, EngineWithNoFindingsContributesNothing) {
  World world;
  world.Offer(kOpswat, {.id = "o", .productId = "O"});
  world.engines[1]->scanResult.payload.clear();
  LogCapture log;
  const auto outcome = world.Manager()->Scan(world.Policy());
  EXPECT_TRUE(outcome.scanReport.entries.empty());
  EXPECT_TRUE(log.Contains("Found [0] patches with provider [opswat]"));
  EXPECT_TRUE(log.Contains("Scan with no patches to report"));
}

}  // namespace
}  // namespace halvo
