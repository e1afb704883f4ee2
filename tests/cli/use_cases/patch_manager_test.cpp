/*
 * Exercises PatchManager against fake engines built by the World fixture: handing out an HTTP
 * client, listing products, the winget-only upgrade with QA fail files, clearing the cache, the
 * download stage after a scan, and the cookie-usage flush. Each test builds a fresh World, sets
 * canned results on the fakes, calls one manager method, and then checks the returned report, the
 * calls the fakes recorded and the captured log lines. The download tests share the DownloadStage
 * fixture, which offers one patch each to opswat and catalog and leaves two old or rejected cache
 * rows to prune.
 */
#include "cli/use_cases/patch_manager.h"

#include <gtest/gtest.h>

#include "cli/qa/qa_custom_error.h"
#include "cli/use_cases/patch_manager_world.h"
#include "common/data/patch_types.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using test::LogCapture;
using test::World;

using patch_types::kCatalog;
using patch_types::kKeltoWpm;
using patch_types::kOpswat;
using patch_types::kWinget;

// Takes the counters first and the code and message last, unlike DownloadResult's field order
// (code, message, succeeded, failed, deleted), so that success cases in the tables need only three
// numbers.
DownloadResult Counters(std::uint32_t succeeded, std::uint32_t failed, std::uint32_t deleted, std::int32_t code = 0,
                        std::string message = "") {
  return DownloadResult{code, std::move(message), succeeded, failed, deleted};
}

// Operations that MinimalPatcher does not override must answer code 0 with empty payloads, and
// handing it a null HTTP client must not throw.
TEST(EngineContract, DefaultOperationsAnswerEmptySuccesses) {
  test::MinimalPatcher engine;
  EXPECT_EQ(engine.Download({}), DownloadResult{});
  const auto upgrade = engine.Upgrade(true);
  EXPECT_EQ(upgrade.code, 0);
  EXPECT_TRUE(upgrade.payload.empty());
  const auto reserved = engine.ReservedScan({{"p", test::MakePatch({.id = "p"})}});
  EXPECT_EQ(reserved.code, 0);
  EXPECT_TRUE(reserved.payload.empty());
  engine.SetHttpClient(nullptr);
}

// Engines are added as keltowpm, opswat, catalog, but the journal expects opswat (id 1), CATALOG
// (2), keltowpm (4), so the manager walks engines in id order, not insertion order.
TEST(PatchManagerBroadcast, HttpClientGoesToEveryEngineInIdOrder) {
  World world;
  world.Engine(kKeltoWpm);
  world.Engine(kOpswat);
  world.Engine(kCatalog);
  // The test only compares the pointer and never uses it, and the no-op deleter keeps the
  // shared_ptr from freeing the fake address.
  const auto client = std::shared_ptr<IHttpClient>(reinterpret_cast<IHttpClient*>(0x1), [](IHttpClient*) {});
  world.Manager()->SetHttpClient(client);
  EXPECT_EQ(*world.journal, (std::vector<std::string>{"opswat:SetHttpClient", "CATALOG:SetHttpClient",
                                                      "keltowpm:SetHttpClient"}));
  for (const auto& [id, engine] : world.engines) EXPECT_EQ(engine->httpClients, std::vector{client});
  // A manager with no engines must accept the client without failing.
  World none;
  none.Manager()->SetHttpClient(client);
}

// Opswat (1) and keltowpm (4) return nothing and winget (3) returns three products, so the report
// holds a single key, 3, even though the empty engines still log a count of zero.
TEST(ProductListing, CollectsEachEnginesProductsUntilOneFails) {
  World world;
  world.Engine(kOpswat);
  world.Engine(kWinget).listResult.payload = {{"git", 1}, {"7zip", 2}, {"odd", 3}};
  world.Engine(kKeltoWpm);
  LogCapture log;
  auto report = world.Manager()->List();
  EXPECT_EQ(report.code, 0);
  ASSERT_EQ(report.products.size(), 1u);
  auto entries = report.products.at(3);
  // Sorting removes any dependence on the order in which the manager copies winget's entries.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.product < b.product; });
  EXPECT_EQ(entries, (std::vector<ProductListEntry>{{"7zip", 2}, {"git", 1}, {"odd", 3}}));
  EXPECT_TRUE(log.Contains("Listing products with provider [opswat]"));
  EXPECT_TRUE(log.Contains("Found [0] products with provider [keltowpm]"));
  EXPECT_TRUE(log.Contains("Found [3] products with provider [winget]"));
  EXPECT_EQ(log.Count("Building List Reports..."), 1);

  // In the second run, opswat now yields one product and winget fails with code 4. The report
  // keeps opswat's products gathered before the failure along with winget's code and message, and
  // keltowpm's listCalls stays at 1 from the first run, which shows the loop stopped at winget.
  world.engines[3]->listResult.code = 4;
  world.engines[3]->listResult.message = "winget broke";
  world.engines[1]->listResult.payload = {{"x", 1}};
  report = world.Manager()->List();
  EXPECT_EQ(report.code, 4);
  EXPECT_EQ(report.message, "winget broke");
  EXPECT_EQ(report.products.size(), 1u);
  EXPECT_TRUE(report.products.contains(1));
  EXPECT_EQ(world.engines[4]->listCalls, 1);
  EXPECT_TRUE(log.Contains("Failed to list products with provider [winget], error [winget broke]"));
}

// Writing providers[1] directly skips Engine(), so only the throwing engine exists. Its exception
// becomes code 1, with the exception text as the message.
TEST(ProductListing, EngineExceptionFailsTheListing) {
  class Throwing : public test::MinimalPatcher {
    ListResult List() override { throw std::runtime_error("list exploded"); }
  };
  World world;
  world.providers[1] = std::make_shared<Throwing>();
  LogCapture log;
  const auto report = world.Manager()->List();
  EXPECT_EQ(report.code, 1);
  EXPECT_EQ(report.message, "list exploded");
  EXPECT_TRUE(log.Contains("List failed. Error: [list exploded]"));
}

// With only opswat present, Upgrade touches no engine and returns an empty success. After winget
// is added, its code 2, message and statuses pass through unchanged, and
// updateIfCurrentVersionUnknown reaches the engine as its bool argument.
TEST(Upgrade, OnlyWingetUpgradesAndItsStatusesAreKeptWhateverTheCode) {
  World world;
  world.Engine(kOpswat);
  LogCapture log;
  auto report = world.Manager()->Upgrade(world.Policy());
  EXPECT_EQ(report.code, 0);
  EXPECT_TRUE(report.statuses.empty());
  EXPECT_FALSE(log.Contains("Updating products with provider"));
  EXPECT_TRUE(world.engines[1]->upgradeCalls.empty());

  world.config.updateIfCurrentVersionUnknown = true;
  auto& winget = world.Engine(kWinget);
  winget.upgradeResult.code = 2;
  winget.upgradeResult.message = "partly";
  winget.upgradeResult.payload = {{"git", ProductUpgradeStatus(0, "", 4)}};
  report = world.Manager()->Upgrade(world.Policy());
  EXPECT_EQ(report.code, 2);
  EXPECT_EQ(report.message, "partly");
  EXPECT_EQ(report.statuses, (std::vector<ProductUpgradeEntry>{{"git", 0, "", 4}}));
  EXPECT_EQ(winget.upgradeCalls, std::vector<bool>{true});
  EXPECT_TRUE(log.Contains("Updating products with provider [winget]"));
}

TEST(Upgrade, QaFailFilesReplaceTheEngineOnlyInTheInternalEnvironment) {
  const struct Row {
    const char* why;
    bool internal;
    std::string commandFile;
    std::string productsFile;
    std::int32_t code;
    std::vector<ProductUpgradeEntry> statuses;
    bool engineCalled;
  } rows[] = {
      {"outside internal environment", false, R"({"Errors": [{"code": "7", "message": "qa"}]})", "", 0,
       {{"real", 0, "", 4}}, true},
      {"command error", true, R"({"Errors": [{"code": "7", "message": "qa says no"}, {"code": "8"}]})", "", 7, {}, false},
      {"command error of code 0 still stops", true, R"({"Errors": [{"code": "0"}]})", "", 0, {}, false},
      {"product errors", true, "",
       R"({"Errors": [{"code": "0", "key": "A", "message": "ok"}, {"code": "3", "key": "B", "message": "bad"},
                      {"code": "9", "key": "A", "message": "again"}]})",
       0, {{"A", 0, "ok", 4}, {"B", 3, "bad", 5}}, false},
      {"no files", true, "", "", 0, {{"real", 0, "", 4}}, true},
  };
  for (const auto& row : rows) {
    World world;
    world.settings->internalEnvironment = row.internal;
    auto& winget = world.Engine(kWinget);
    winget.upgradeResult.payload = {{"real", ProductUpgradeStatus(0, "", 4)}};
    const auto folder = qa_custom_error::FailFilesDirectory(*world.paths);
    if (!row.commandFile.empty()) test::WriteText(folder / "upgrade.fail", row.commandFile);
    if (!row.productsFile.empty()) test::WriteText(folder / "upgrade_products.fail", row.productsFile);
    LogCapture log;
    auto report = world.Manager()->Upgrade(world.Policy());
    // Statuses are sorted by product id so the check does not depend on the order in which product
    // errors are reported.
    std::sort(report.statuses.begin(), report.statuses.end(),
              [](const auto& a, const auto& b) { return a.productId < b.productId; });
    EXPECT_EQ(report.code, row.code) << row.why;
    EXPECT_EQ(report.statuses, row.statuses) << row.why;
    EXPECT_EQ(winget.upgradeCalls.size(), row.engineCalled ? 1u : 0u) << row.why;
    EXPECT_EQ(log.Contains("Skipping upgrade due to QA custom errors"), !row.engineCalled) << row.why;
  }
  // A separate case checks that the first command error's message becomes the report message and
  // that the log prints code, key and message.
  World world;
  world.settings->internalEnvironment = true;
  world.Engine(kWinget);
  test::WriteText(qa_custom_error::FailFilesDirectory(*world.paths) / "upgrade.fail",
                          R"({"Errors": [{"code": "7", "key": "K", "message": "qa says no"}]})");
  LogCapture log;
  const auto report = world.Manager()->Upgrade(world.Policy());
  EXPECT_EQ(report.message, "qa says no");
  EXPECT_TRUE(log.Contains("Upgrade failed due to QA custom error: [patch error[code: 7, key: K, message: qa says no]]"));
}

// Slot 3 belongs to winget, the only engine Upgrade calls, so the throw really happens. It becomes
// code 1 with the exception text.
TEST(Upgrade, EngineExceptionFailsTheUpgrade) {
  class Throwing : public test::MinimalPatcher {
    UpgradeResult Upgrade(bool) override { throw std::runtime_error("upgrade exploded"); }
  };
  World world;
  world.providers[3] = std::make_shared<Throwing>();
  LogCapture log;
  const auto report = world.Manager()->Upgrade(world.Policy());
  EXPECT_EQ(report.code, 1);
  EXPECT_EQ(report.message, "upgrade exploded");
  EXPECT_TRUE(log.Contains("Upgrade failed. Error: [upgrade exploded]"));
}

// A successful clear reports the cache's 3 rows as deleted, and a failed vacuum is only logged. A
// failed clear gives code 1 and 0 deleted and skips the vacuum altogether.
TEST(ClearCache, EmptiesTheCacheAndCountsTheRows) {
  const struct Row {
    bool cleared;
    bool vacuumed;
    DownloadResult expected;
    std::string log;
  } rows[] = {
      {true, true, Counters(0, 0, 3), ""},
      {true, false, Counters(0, 0, 3), "Failed to vacuum pre-downloaded patches DB"},
      {false, true, Counters(0, 0, 0, 1, "Failed to clear pre-downloaded patches DB"),
       "Failed to clear pre-downloaded patches DB"},
  };
  for (const auto& row : rows) {
    World world;
    world.cache->rows = 3;
    world.cache->clearAnswer = row.cleared;
    world.cache->vacuumAnswer = row.vacuumed;
    LogCapture log;
    EXPECT_EQ(world.Manager()->ClearCache(), row.expected);
    if (!row.log.empty()) {
      EXPECT_TRUE(log.Contains(row.log));
    }
    EXPECT_EQ(world.cache->vacuumCalls, row.cleared ? 1 : 0);
  }
}

// The fixture sets oldAndRejectedRows to 2, and pruning adds that number to every download's
// deleted counter whenever pruning succeeds.
class DownloadStage : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.Offer(kOpswat, {.id = "o", .productId = "O"});
    world_.Offer(kCatalog, {.id = "c", .productId = "C"});
    world_.cache->oldAndRejectedRows = 2;
  }
  World world_;
};

// The sums are succeeded 1+4=5, failed 2+0=2 and deleted 3+1 plus 2 pruned = 6. Each engine
// receives only its own patch, pruning receives both entries in one call, and the vacuum and
// cookie flush run once.
TEST_F(DownloadStage, EnginesGetTheirOwnEntriesAndCountersAddUp) {
  world_.engines[1]->downloadResult = Counters(1, 2, 3);
  world_.engines[2]->downloadResult = Counters(4, 0, 1);
  const auto result = world_.Manager(true)->Download(world_.Policy());
  EXPECT_EQ(result, Counters(5, 2, 6));
  EXPECT_EQ(test::Ids(world_.engines[1]->downloadCalls.at(0)), std::vector<std::string>{"o"});
  EXPECT_EQ(test::Ids(world_.engines[2]->downloadCalls.at(0)), std::vector<std::string>{"c"});
  ASSERT_EQ(world_.cache->deleteOldCalls.size(), 1u);
  EXPECT_EQ(test::Ids(world_.cache->deleteOldCalls[0]), (std::vector<std::string>{"o", "c"}));
  EXPECT_EQ(world_.cache->vacuumCalls, 1);
  EXPECT_EQ(world_.cookies->calls.size(), 1u);
}

// An engine whose code is not 0 failed some patches, not necessarily all: its counters still count.
TEST_F(DownloadStage, FailingEnginesLeaveTheLastErrorAndKeepEveryEnginesCounters) {
  // Opswat fails, so the totals are 9+4=13, 9+0=9 and 9+1+2=12, carrying opswat's code. When
  // catalog (id 2) also fails, its error replaces opswat's because it comes later, and the
  // counters stay the same.
  world_.engines[1]->downloadResult = Counters(9, 9, 9, 3, "opswat down");
  world_.engines[2]->downloadResult = Counters(4, 0, 1);
  LogCapture log;
  EXPECT_EQ(world_.Manager(true)->Download(world_.Policy()), Counters(13, 9, 12, 3, "opswat down"));
  EXPECT_TRUE(log.Contains("Failed to download patches with provider [opswat], error [opswat down]"));
  world_.engines[2]->downloadResult = Counters(4, 0, 1, 6, "catalog down");
  EXPECT_EQ(world_.Manager(true)->Download(world_.Policy()), Counters(13, 9, 12, 6, "catalog down"));
}

// With no engine results, deleted equals the 2 pruned rows even when the vacuum fails. When the
// prune itself fails, deleted drops to 0 and the code stays 0.
TEST_F(DownloadStage, PruningAndVacuumFailuresAreOnlyLogged) {
  world_.cache->vacuumAnswer = false;
  LogCapture log;
  EXPECT_EQ(world_.Manager(true)->Download(world_.Policy()), Counters(0, 0, 2));
  EXPECT_TRUE(log.Contains("Clearing old and rejected patches from pre download cache DB"));
  EXPECT_TRUE(log.Contains("Failed to vacuum pre download cache DB"));
  EXPECT_TRUE(log.Contains("Finished clearing old and rejected patches from pre download cache DB"));
  world_.cache->deleteOldAnswer = false;
  EXPECT_EQ(world_.Manager(true)->Download(world_.Policy()), Counters(0, 0, 0));
  EXPECT_TRUE(log.Contains("Failed to clear old and rejected patches from pre download cache DB"));
}

// With downloadDuringScan, Scan attaches the download outcome (1 succeeded, 2 pruned) next to both
// scan entries. Without it, the download report is default-constructed, no engine downloads and no
// cookies are flushed.
TEST_F(DownloadStage, ScanWithDownloadFilesCarriesTheStageOutcome) {
  world_.engines[1]->downloadResult = Counters(1, 0, 0);
  const auto outcome = world_.Manager(true)->Scan(world_.Policy());
  EXPECT_EQ(outcome.downloadReport, Counters(1, 0, 2));
  EXPECT_EQ(outcome.scanReport.entries.size(), 2u);
  World plain;
  plain.Offer(kOpswat, {.id = "o", .productId = "O"});
  const auto scanOnly = plain.Manager(false)->Scan(plain.Policy());
  EXPECT_EQ(scanOnly.downloadReport, DownloadResult{});
  EXPECT_TRUE(plain.engines[1]->downloadCalls.empty());
  EXPECT_TRUE(plain.cookies->calls.empty());
}

// A scan failure (code 8) is returned as the whole download result, and no engine is asked to
// download, not even opswat, which comes first.
TEST_F(DownloadStage, FailedScanIsTheDownloadResult) {
  world_.engines[2]->scanResult.code = 8;
  world_.engines[2]->scanResult.message = "catalog scan broke";
  EXPECT_EQ(world_.Manager(true)->Download(world_.Policy()), Counters(0, 0, 0, 8, "catalog scan broke"));
  EXPECT_TRUE(world_.engines[1]->downloadCalls.empty());
}

// Only one list is passed for two engines: opswat takes the empty list and logs that it has
// nothing, and catalog finds no list left, which gives code 1. Pruning (2 deleted) and the cookie
// flush still run.
TEST_F(DownloadStage, MissingEngineListFailsTheStageButStillPrunesAndFlushes) {
  auto manager = world_.Manager(true);
  const std::vector<std::vector<PatchReportEntry>> oneList = {{}};
  LogCapture log;
  EXPECT_EQ(manager->DownloadPatches(world_.providers, {}, oneList),
            Counters(0, 0, 2, 1, "Unexpected list end for patches to download with provider [CATALOG]"));
  EXPECT_TRUE(log.Contains("No patches to download with provider [opswat]"));
  EXPECT_TRUE(log.Contains("Unexpected list end for patches to download with provider [CATALOG]"));
  EXPECT_EQ(world_.cookies->calls.size(), 1u);
}

// Opswat's 1 success is kept when catalog throws, and the result takes code 1 with "disk full".
// The prune is skipped, but the cookie flush still happens once.
TEST_F(DownloadStage, EngineExceptionKeepsCountersAndSkipsPruning) {
  class Throwing : public test::MinimalPatcher {
    DownloadResult Download(const std::vector<PatchReportEntry>&) override { throw std::runtime_error("disk full"); }
  };
  auto manager = world_.Manager(true);
  world_.engines[1]->downloadResult = Counters(1, 0, 0);
  ProviderMap providers{{1, world_.engines[1]}, {2, std::make_shared<Throwing>()}};
  const auto entry = PatchReportEntry::FromScanResult(0, test::MakeFinding(test::MakePatch({.id = "x"})), 1);
  LogCapture log;
  EXPECT_EQ(manager->DownloadPatches(providers, {entry}, {{entry}, {entry}}), Counters(1, 0, 0, 1, "disk full"));
  EXPECT_TRUE(log.Contains("Download failed. Error: [disk full]"));
  EXPECT_TRUE(world_.cache->deleteOldCalls.empty());
  EXPECT_EQ(world_.cookies->calls.size(), 1u);
}

// A reporter that throws is only logged, and the flush command still returns normally. The
// reporter records exactly one call, with the argument 180.
TEST(CookieFlush, FailuresNeverReachTheCommand) {
  World world;
  world.cookies->throws = true;
  LogCapture log;
  world.Manager()->FlushCookieUsageReport();
  EXPECT_TRUE(log.Contains("Flush Cookie Usage Report failed. Error: [transport down]"));
  EXPECT_EQ(world.cookies->calls, std::vector<std::int64_t>{180});
}

}  // namespace
}  // namespace halvo
