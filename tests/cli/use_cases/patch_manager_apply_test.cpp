/*
 * Tests the third-party apply flow of the patch manager through the test World, which offers
 * patches to fake engines by library number, builds a policy and records engine calls in a shared
 * journal. Apply works engine by engine: pre-apply scan, keep approved patches narrowed by the
 * apply-now list, then apply. When that loop ends it vacuums the cache and makes one cookies call.
 * It then scans every engine again, and that post-apply scan verifies the outcomes as the reports
 * are built. Other tests call BuildApplyReports and ApplyWithProvider directly, and QaForcedApply
 * covers fail files that force failures in the internal environment.
 */
#include <gtest/gtest.h>

#include "cli/qa/qa_custom_error.h"
#include "cli/use_cases/patch_manager_world.h"
#include "common/data/engine_provider_data.h"
#include "common/data/patch_types.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using test::LogCapture;
using test::MakeOutcome;
using test::MakePatch;
using test::StatusById;
using test::World;

using patch_types::kCatalog;
using patch_types::kFailed;
using patch_types::kInstalled;
using patch_types::kKeltoWpm;
using patch_types::kOpswat;

// An engine apply that installs every entry it gets; ids in `failing` fail, ids in
// `reboot` ask for a reboot.
std::function<ApplyResult(const std::vector<PatchReportEntry>&)> Installs(std::set<std::string> failing = {},
                                                                           std::set<std::string> reboot = {},
                                                                           int library = 1) {
  // Copies both sets, so the returned function outlives this call. Each entry becomes an outcome
  // tagged with `library`; failures carry code 9 and "install failed".
  return [=](const std::vector<PatchReportEntry>& entries) {
    ApplyResult result;
    for (const auto& entry : entries) {
      const bool fails = failing.contains(entry.patch.id);
      result.payload.emplace(entry.patch.id,
                             MakeOutcome(entry.patch, fails ? ApprovalStatus::Failed : ApprovalStatus::Installed,
                                         reboot.contains(entry.patch.id), library, fails ? 9 : 0,
                                         fails ? "install failed" : ""));
    }
    return result;
  };
}

// After the first `scans` scans the engine finds nothing missing any more.
void FixedAfterScans(test::FakePatcher& engine, int scans) {
  // Copies the engine's current scanResult, so later changes to scanResult are not seen; set
  // findings before calling this.
  auto findings = engine.scanResult;
  // Shared by every copy of the std::function, so the count survives the manager copying it.
  auto count = std::make_shared<int>(0);
  engine.scanFunction = [=](const PolicyPatchMap& patches) {
    ScanResult result;
    // The first `scans` calls return the saved findings limited to the requested patches; later
    // calls return an empty, successful result.
    if (++*count > scans) return result;
    for (const auto& [id, finding] : findings.payload) {
      if (patches.contains(id)) result.payload.emplace(id, finding);
    }
    return result;
  };
}

TEST(ApplyRoad, AppliesEngineByEngineRecordsRebootsAndVerifies) {
  World world;
  world.Offer(kOpswat, {.id = "a", .productId = "A"});
  world.Offer(kOpswat, {.id = "b", .productId = "B"});
  world.Offer(kCatalog, {.id = "c", .productId = "C"}, PatchState::NotPatched, "0.9");
  // Manual rules keep m unapproved, so it is never applied and stays in the scan report with
  // status 2.
  world.Product("M", test::Rules(ApprovalRule::Manual, ApprovalRule::Manual, InstallRule::Install));
  world.Offer(kCatalog, {.id = "m", .productId = "M"});
  // a asks for a reboot; engine 2's c both fails and asks for one.
  world.engines[1]->applyFunction = Installs({}, {"a"});
  world.engines[2]->applyFunction = Installs({"c"}, {"c"}, 2);
  LogCapture log;
  const auto result = world.Manager()->Apply(world.Policy());

  EXPECT_EQ(result.applyReport.code, 0);
  EXPECT_EQ(StatusById(result.applyReport.entries),
            (std::map<std::string, int>{{"a", kInstalled}, {"b", kInstalled}, {"c", kFailed}}));
  // Only a is stored: c asked for a reboot but failed.
  EXPECT_EQ(world.storage->addedPendingReboot, std::vector<std::string>{"a"});
  EXPECT_EQ(world.cache->vacuumCalls, 1);
  // One cookies call per Apply, here with 180.
  EXPECT_EQ(world.cookies->calls, std::vector<std::int64_t>{180});
  // Only approved entries reach the engine.
  ASSERT_EQ(world.engines[2]->applyCalls.size(), 1u);
  EXPECT_EQ(test::Ids(world.engines[2]->applyCalls[0]), std::vector<std::string>{"c"});
  // Pre-apply scans engine by engine, then the full post-apply scan.
  EXPECT_EQ(*world.journal, (std::vector<std::string>{"opswat:Scan", "opswat:Apply", "CATALOG:Scan", "CATALOG:Apply",
                                                      "opswat:Scan", "CATALOG:Scan"}));
  // "a" now waits for a reboot: the verifying scan skips it.
  EXPECT_TRUE(log.Contains("Skipping a|Title a 1.0 due to pending reboot"));
  // With a skipped, the verifying scan lists b and c, which the fakes still find missing, plus the
  // unapproved m.
  EXPECT_EQ(StatusById(result.scanReport.entries),
            (std::map<std::string, int>{{"b", 1}, {"c", 1}, {"m", 2}}));
  for (const auto* line : {"Applying [2] patches with provider [opswat]",
                           "[2] patches successfully applied with provider [opswat]",
                           "[0] patches failed to apply with provider [opswat]",
                           "[1] patches failed to apply with provider [CATALOG]",
                           "Running Post-Apply scan to verify the state of installed patches",
                           "Building Apply Reports..."}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
}

TEST(ApplyRoad, FirstPreApplyScanFailureEndsTheRoadAtOnce) {
  World world;
  world.Offer(kOpswat, {.id = "a", .productId = "A"});
  world.engines[1]->scanResult.code = 5;
  world.engines[1]->scanResult.message = "scan broke";
  const auto result = world.Manager()->Apply(world.Policy());
  // The scan's code and message end the flow in both reports before any apply, vacuum, cookies
  // call or post-apply scan, hence a single scan call.
  EXPECT_EQ(result.applyReport.code, 5);
  EXPECT_EQ(result.applyReport.message, "scan broke");
  EXPECT_TRUE(result.applyReport.entries.empty());
  EXPECT_EQ(result.scanReport.code, 5);
  EXPECT_EQ(world.cache->vacuumCalls, 0);
  EXPECT_TRUE(world.cookies->calls.empty());
  EXPECT_EQ(world.engines[1]->scanCalls.size(), 1u);
}

TEST(ApplyRoad, LaterScanFailureStillRecordsWhatEarlierEnginesInstalled) {
  World world;
  world.Offer(kOpswat, {.id = "a", .productId = "A"});
  world.Offer(kOpswat, {.id = "b", .productId = "B"});
  world.Offer(kCatalog, {.id = "c", .productId = "C"});
  world.Offer(PatchLibrary::Winget, {.id = "w", .productId = "W"});
  world.engines[1]->applyFunction = Installs({}, {"a"});
  world.engines[2]->scanResult.code = 5;
  world.engines[2]->scanResult.message = "catalog scan broke";
  const auto result = world.Manager()->Apply(world.Policy());
  // Engine 1's results survive engine 2's scan failure. The flow still vacuums and calls cookies
  // once, but never reaches engine 3.
  EXPECT_EQ(result.applyReport.code, 5);
  EXPECT_EQ(result.applyReport.message, "catalog scan broke");
  EXPECT_EQ(StatusById(result.applyReport.entries), (std::map<std::string, int>{{"a", kInstalled}, {"b", kInstalled}}));
  EXPECT_EQ(world.storage->addedPendingReboot, std::vector<std::string>{"a"});
  EXPECT_EQ(world.cache->vacuumCalls, 1);
  EXPECT_EQ(world.cookies->calls.size(), 1u);
  EXPECT_TRUE(world.engines[3]->applyCalls.empty());
  // The verifying scan ran (and met the same failure).
  EXPECT_EQ(world.engines[1]->scanCalls.size(), 2u);
  EXPECT_EQ(result.scanReport.code, 5);
}

TEST(ApplyRoad, EnginesWithNothingApprovedOrFilteredOutAreNotApplied) {
  World world;
  // With these rules neither a1 nor a2 is approved, so the engine is skipped before any filtering
  // and the filter log never appears.
  world.Product("A", test::Rules(ApprovalRule::Manual, ApprovalRule::Reject, InstallRule::Install));
  world.Offer(kOpswat, {.id = "a1", .productId = "A"});
  world.Offer(kOpswat, {.id = "a2", .productId = "A", .impact = Impact::Recommended});
  LogCapture log;
  auto result = world.Manager()->Apply(world.Policy());
  EXPECT_TRUE(log.Contains("No patches to apply with provider [opswat]"));
  EXPECT_FALSE(log.Contains("Filtering 3PP patches to apply"));
  EXPECT_TRUE(world.engines[1]->applyCalls.empty());
  EXPECT_EQ(result.applyReport.code, 0);

  // Apply-now names a patch of the product that is not approved: the approved one is dropped.
  World filtered;
  filtered.Offer(kOpswat, {.id = "a1", .productId = "A"});
  filtered.Offer(kOpswat, {.id = "a2", .productId = "A", .impact = Impact::Recommended});
  filtered.storage->applyNow = std::vector<std::string>{"a2"};
  LogCapture filterLog;
  filtered.Manager()->Apply(filtered.Policy());
  EXPECT_TRUE(filterLog.Contains("Filtering 3PP patches to apply"));
  // Filtering left nothing, so the engine is not called.
  EXPECT_TRUE(filterLog.Contains("No 3PP patches to apply after filtering"));
  EXPECT_TRUE(filtered.engines[1]->applyCalls.empty());
}

TEST(ApplyRoad, ApplyNowListNarrowsToTheListedPatches) {
  World world;
  world.Offer(kOpswat, {.id = "a1", .productId = "A"});
  world.Offer(kOpswat, {.id = "a2", .productId = "A"});
  // Default rules approve both patches; the list keeps only a2.
  world.storage->applyNow = std::vector<std::string>{"a2"};
  world.engines[1]->applyFunction = Installs();
  world.Manager()->Apply(world.Policy());
  ASSERT_EQ(world.engines[1]->applyCalls.size(), 1u);
  EXPECT_EQ(test::Ids(world.engines[1]->applyCalls[0]), std::vector<std::string>{"a2"});
}

TEST(ApplyRoad, UnreadableApplyNowListFailsTheApplyBeforeAnyInstall) {
  World world;
  world.Offer(kOpswat, {.id = "a1", .productId = "A"});
  // The list is read before any engine applies. A read error fails the apply with code 1 and
  // appends the error text to the message.
  world.storage->applyNow = tl::make_unexpected(std::string("locked"));
  const auto result = world.Manager()->Apply(world.Policy());
  EXPECT_EQ(result.applyReport.code, 1);
  EXPECT_EQ(result.applyReport.message, "Failed to read the apply-now patch list: locked");
  EXPECT_TRUE(world.engines[1]->applyCalls.empty());
}

TEST(ApplyRoad, EngineThatFailsAsAWholeReportsItsPatchesAsFailed) {
  World world;
  world.Offer(kOpswat, {.id = "a", .productId = "A"});
  world.Offer(kOpswat, {.id = "b", .productId = "B"});
  world.Offer(kCatalog, {.id = "c", .productId = "C"});
  // The engine answers only for the first entry and fails as a whole. The skipped entry is
  // reported failed with the engine's code, message and library 1. The overall code stays 0, and
  // engine 2 still installs c.
  world.engines[1]->applyFunction = [](const std::vector<PatchReportEntry>& entries) {
    ApplyResult result = Installs()({entries.front()});
    result.code = 1;
    result.message = "engine gone";
    return result;
  };
  world.engines[2]->applyFunction = Installs({}, {}, 2);
  LogCapture log;
  const auto result = world.Manager()->Apply(world.Policy());
  EXPECT_EQ(result.applyReport.code, 0);
  EXPECT_TRUE(log.Contains("Failed to apply patches with provider [opswat], error [1 : engine gone]"));
  EXPECT_TRUE(log.Contains("[1] patches successfully applied with provider [opswat]"));
  EXPECT_TRUE(log.Contains("[1] patches failed to apply with provider [opswat]"));
  const auto statuses = StatusById(result.applyReport.entries);
  EXPECT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses.at("c"), kInstalled);
  for (const auto& entry : result.applyReport.entries) {
    if (entry.status == kFailed) {
      EXPECT_EQ(entry.error, PatchError(1, "engine gone"));
      EXPECT_EQ(entry.library, 1);
    }
  }
}

TEST(ApplyRoad, WholeFailureOfAnEngineIsVerifiedLikeAnyOtherFailure) {
  World world;
  world.Offer(kKeltoWpm, {.id = "k", .productId = "K"});
  // The engine fails as a whole with no outcomes. After one scan it finds nothing, so the
  // verifying scan no longer lists k.
  world.engines[4]->applyResult.code = 1;
  world.engines[4]->applyResult.message = "Failed to execute KeltoWPM;";
  FixedAfterScans(*world.engines[4], 1);
  LogCapture log;
  const auto result = world.Manager()->Apply(world.Policy());
  // The failure becomes an install because the post-apply scan no longer finds k.
  EXPECT_EQ(StatusById(result.applyReport.entries), (std::map<std::string, int>{{"k", kInstalled}}));
  EXPECT_TRUE(log.Contains("Apply Patch k|Title k 1.0 failed with Error[Failed to execute KeltoWPM;], but the post apply "
                           "scan did not return new patches. Changing the apply status to successfully installed"));
}

TEST(ApplyRoad, LowerEngineWinsWithinEachOutcomeKindAndInstalledBeatsFailed) {
  // first and second are the outcomes from engines 1 and 2 for one patch; library is the engine
  // expected in the report.
  const struct Row {
    ApprovalStatus first;
    ApprovalStatus second;
    int library;
  } rows[] = {
      {ApprovalStatus::Installed, ApprovalStatus::Failed, 1},
      {ApprovalStatus::Failed, ApprovalStatus::Installed, 2},
      {ApprovalStatus::Installed, ApprovalStatus::Installed, 1},
  };
  for (const auto& row : rows) {
    World world;
    // Offered by providers 1 and 2 and also found missing by engine 2, so both engines apply it.
    const auto patch = world.Offer(kOpswat, {.id = "p", .productId = "P", .providers = {1, 2}});
    world.Engine(kCatalog).Finds(test::MakeFinding(patch, PatchState::NotPatched, 2));
    world.engines[1]->applyResult.payload["p"] = MakeOutcome(patch, row.first, false, 1);
    world.engines[2]->applyResult.payload["p"] = MakeOutcome(patch, row.second, false, 2);
    const auto result = world.Manager()->Apply(world.Policy());
    // The two outcomes merge by id into one entry. Installed beats failed, and between two
    // installs the lower engine wins.
    ASSERT_EQ(result.applyReport.entries.size(), 1u);
    EXPECT_EQ(result.applyReport.entries[0].status, kInstalled);
    EXPECT_EQ(result.applyReport.entries[0].library, row.library);
  }
}

TEST(ApplyRoad, OnlyInstalledOutcomesAreRecordedAsPendingReboot) {
  World world;
  const auto a = world.Offer(kOpswat, {.id = "a", .productId = "A"});
  const auto b = world.Offer(kOpswat, {.id = "b", .productId = "B"});
  // Both outcomes ask for a reboot, but only the installed a is stored.
  world.engines[1]->applyResult.payload = {{"a", MakeOutcome(a, ApprovalStatus::Installed, true)},
                                           {"b", MakeOutcome(b, ApprovalStatus::Failed, true)}};
  world.Manager()->Apply(world.Policy());
  EXPECT_EQ(world.storage->addedPendingReboot, std::vector<std::string>{"a"});
}

TEST(ApplyRoad, FailedVacuumAndEmptyMapStillCompleteTheRoad) {
  World world;
  world.cache->vacuumAnswer = false;
  LogCapture log;
  // The vacuum fails and nothing is offered. The flow logs the failure, still runs the post-apply
  // scan and one cookies call, and skips building reports because there are no outcomes.
  const auto result = world.Manager()->Apply(world.Policy());
  EXPECT_EQ(result.applyReport.code, 0);
  EXPECT_TRUE(result.applyReport.entries.empty());
  EXPECT_TRUE(log.Contains("Failed to vacuum pre download cache DB"));
  EXPECT_TRUE(log.Contains("Running Post-Apply scan to verify the state of installed patches"));
  EXPECT_FALSE(log.Contains("Building Apply Reports..."));
  EXPECT_EQ(world.cookies->calls.size(), 1u);
}

TEST(ApplyReports, VerificationAndReportedVersions) {
  const struct Row {
    // Each row feeds one outcome and a hand-made verification scan into BuildApplyReports.
    const char* why;
    ApprovalStatus status;
    int scanCode;
    bool stillListed;
    std::string recordedVersion;
    int reportedStatus;
    std::string reportedVersion;
    bool errorKept;
  } rows[] = {
      {"failure the scan no longer finds", ApprovalStatus::Failed, 0, false, "2.0", kInstalled, "2.0", false},
      {"same without recorded version", ApprovalStatus::Failed, 0, false, "", kInstalled, "2.1", false},
      {"failed verification scan", ApprovalStatus::Failed, 3, false, "2.0", kFailed, "2.1", true},
      {"still listed", ApprovalStatus::Failed, 0, true, "2.0", kFailed, "2.1", true},
      {"installed, recorded version", ApprovalStatus::Installed, 0, false, "2.0", kInstalled, "2.0", false},
      {"installed, no recorded version", ApprovalStatus::Installed, 0, false, "", kInstalled, "2.1", false},
      {"other status", ApprovalStatus::PendingRing, 0, false, "2.0", 6, "2.1", true},
  };
  // A failed outcome becomes installed, with its error cleared, only when the scan succeeded and
  // no longer lists the patch. The recorded product version is reported only for installed
  // entries; otherwise the patch's own 2.1 is used. PendingRing is reported as 6 and keeps its
  // error.
  for (const auto& row : rows) {
    World world;
    auto manager = world.Manager();
    const auto patch = MakePatch({.id = "p", .productId = "P", .version = "2.1"});
    ApplyOutcomes outcomes;
    const bool failed = row.status != ApprovalStatus::Installed;
    // Every outcome carries library 2 and asks for a reboot, which the log line below spells out.
    outcomes.emplace("p", MakeOutcome(patch, row.status, true, 2, failed ? 9 : 0, failed ? "bad" : ""));
    PatchScanReport scan;
    scan.code = row.scanCode;
    // A scan entry for p means the patch is still listed.
    if (row.stillListed) scan.entries.push_back(PatchReportEntry::FromScanResult(0, test::MakeFinding(patch), 1));
    // productTexts is keyed by product id and holds the version the scan recorded.
    if (!row.recordedVersion.empty()) scan.productTexts["P"] = row.recordedVersion;
    LogCapture log;
    const auto entries = manager->BuildApplyReports(outcomes, scan);
    ASSERT_EQ(entries.size(), 1u) << row.why;
    EXPECT_EQ(entries[0].status, row.reportedStatus) << row.why;
    EXPECT_EQ(entries[0].version, row.reportedVersion) << row.why;
    EXPECT_EQ(entries[0].error.code, row.errorKept ? outcomes.at("p").error.code : 0) << row.why;
    // Every row gets the same install date string from the World.
    EXPECT_EQ(entries[0].installDate, "1700000000000") << row.why;
    EXPECT_TRUE(log.Contains("Adding Apply Report[CATALOG]: patch: " + patch.ToString() + ", Status[" +
                             patch_types::ApprovalStatusName(row.reportedStatus) +
                             "], ReleaseDate[2024-01-01], RebootRequired[true], InstallDate: 1700000000000, version: " +
                             row.reportedVersion))
        << row.why;
  }
  World world;
  LogCapture log;
  // Empty outcomes and an empty scan give no entries and skip the building log.
  EXPECT_TRUE(world.Manager()->BuildApplyReports({}, {}).empty());
  EXPECT_FALSE(log.Contains("Building Apply Reports..."));
}

class QaForcedApply : public ::testing::Test {
 protected:
  // Internal environment is on. Each library offers one patch, "p-" plus the library's name, and
  // its engine installs everything it receives.
  void SetUp() override {
    world_.settings->internalEnvironment = true;
    for (const auto library : {kOpswat, kCatalog, kKeltoWpm}) {
      const auto id = patch_types::LibraryName(static_cast<int>(library));
      world_.Offer(library, {.id = "p-" + id, .productId = "P-" + id});
      world_.engines[static_cast<int>(library)]->applyFunction = Installs({}, {}, static_cast<int>(library));
    }
  }
  // The default text has an empty Errors list. The file name selects a patch, or a whole engine
  // for KELTOWPM.fail.
  void FailFile(const std::string& name, const std::string& text = R"({"Errors": []})") {
    test::WriteText(qa_custom_error::FailFilesDirectory(*world_.paths) / name, text);
  }
  World world_;
};

TEST_F(QaForcedApply, OutsideTheInternalEnvironmentFailFilesChangeNothing) {
  world_.settings->internalEnvironment = false;
  FailFile("KELTOWPM.fail");
  FailFile("p-opswat.apply.fail", R"({"Errors": [{"code": "5"}]})");
  LogCapture log;
  const auto result = world_.Manager()->Apply(world_.Policy());
  for (const auto& [id, status] : StatusById(result.applyReport.entries)) EXPECT_EQ(status, kInstalled) << id;
  // Fail files are only looked at in the internal environment.
  EXPECT_FALSE(log.Contains("Checking for QA fail"));
}

TEST_F(QaForcedApply, WithoutTheFolderEveryEngineAppliesNormally) {
  LogCapture log;
  const auto result = world_.Manager()->Apply(world_.Policy());
  EXPECT_EQ(StatusById(result.applyReport.entries).size(), 3u);
  // Without the folder there is no check at all, so the check log is absent.
  EXPECT_FALSE(log.Contains("Checking QA fail files for 3PP patches"));
}

TEST_F(QaForcedApply, KeltoWpmMarkerFailsOnlyThatEngine) {
  FailFile("KELTOWPM.fail");
  LogCapture log;
  // The marker keeps engine 4 from being called and gives its patch the engine-level error, while
  // engines 1 and 2 apply as usual.
  const auto result = world_.Manager()->Apply(world_.Policy());
  EXPECT_TRUE(log.Contains("3PP Wpm Apply failed by QA"));
  EXPECT_TRUE(log.Contains("Failed to apply patches with provider [keltowpm], error [1 : Failed to execute KeltoWPM;]"));
  EXPECT_TRUE(world_.engines[4]->applyCalls.empty());
  EXPECT_EQ(world_.engines[1]->applyCalls.size(), 1u);
  EXPECT_EQ(world_.engines[2]->applyCalls.size(), 1u);
  for (const auto& entry : result.applyReport.entries) {
    if (entry.library == 4) {
      EXPECT_EQ(entry.error, PatchError(1, "Failed to execute KeltoWPM;"));
    }
  }
}

TEST_F(QaForcedApply, PatchFailFileForcesItsFirstErrorAndKeepsTheEngineOutcomeFirst) {
  // Only the first of the three errors is used, and code "-1" becomes -1.
  FailFile("p-opswat.apply.fail",
           R"({"Errors": [{"code": "-1", "key": "K1", "message": "first"}, {"code": "2", "message": "second"},
                          {"code": "3"}]})");
  FailFile("p-CATALOG.apply.fail", R"({"Errors": [{"code": "13", "key": "K13", "message": "catalog qa"}]})");
  // The catalog engine reports on the forced patch anyway: its own outcome wins.
  const auto catalogPatch = world_.Product("P-CATALOG").patches.at("p-CATALOG");
  // The forced patch is withheld, so this engine gets an empty list.
  world_.engines[2]->applyFunction = [&](const std::vector<PatchReportEntry>& entries) {
    EXPECT_TRUE(entries.empty());
    ApplyResult result;
    result.payload.emplace("p-CATALOG", MakeOutcome(catalogPatch, ApprovalStatus::Installed, false, 2));
    return result;
  };
  // Keep the forced failure failed through the verifying scan.
  LogCapture log;
  const auto result = world_.Manager()->Apply(world_.Policy());
  EXPECT_TRUE(log.Contains("Checking QA fail files for 3PP patches"));
  EXPECT_TRUE(log.Contains("3PP patch apply was failed by QA (only one error can be specified)!  | p-opswat "
                           "patch error[code: -1, key: K1, message: first]"));
  ASSERT_EQ(world_.engines[1]->applyCalls.size(), 1u);
  // Engine 1 also receives nothing, since its only patch is forced to fail.
  EXPECT_TRUE(world_.engines[1]->applyCalls[0].empty());
  bool sawOpswat = false;
  for (const auto& entry : result.applyReport.entries) {
    if (entry.patch.id == "p-opswat") {
      sawOpswat = true;
      EXPECT_EQ(entry.status, kFailed);
      EXPECT_EQ(entry.error, PatchError(-1, "first"));
      // For library 1 the forced failure also carries provider data, whose first error code is the
      // SDK result looked up for -1.
      ASSERT_NE(entry.providerData, nullptr);
      EXPECT_EQ(entry.providerData->ToJson().at("errorCodes").at(0),
                patch_error::SdkResultToJson(patch_error::LookupSdkResult(-1)));
    }
    if (entry.patch.id == "p-CATALOG") {
      EXPECT_EQ(entry.status, kInstalled);
    }
  }
  EXPECT_TRUE(sawOpswat);
}

TEST_F(QaForcedApply, ForcedCatalogFailureCarriesNoProviderData) {
  FailFile("p-CATALOG.apply.fail", R"({"Errors": [{"code": "13", "message": "catalog qa"}]})");
  auto manager = world_.Manager();
  const auto patch = world_.Product("P-CATALOG").patches.at("p-CATALOG");
  std::vector<PatchReportEntry> entries = {PatchReportEntry::FromScanResult(0, test::MakeFinding(patch), 1)};
  // Called straight on engine 2 with the forced patch. The outcome is built from the patch with no
  // provider data, the patch's release date and no reboot.
  const auto result = manager->ApplyWithProvider(*world_.engines[2], 2, entries);
  ASSERT_TRUE(result.payload.contains("p-CATALOG"));
  const auto& outcome = result.payload.at("p-CATALOG");
  EXPECT_EQ(outcome.status, kFailed);
  EXPECT_EQ(outcome.library, 2);
  EXPECT_EQ(outcome.providerData, nullptr);
  EXPECT_EQ(outcome.releaseDate, "2024-01-01");
  EXPECT_FALSE(outcome.rebootRequired);
}

}  // namespace
}  // namespace halvo
