/*
 * Tests the command layer, which reads inputs from a parameters store, runs a patch manager or an
 * OS patch manager, and wraps the outcome in an output boundary. Recording doubles note each
 * manager call and each read of the policy or cache-node list. The cases check that an unreadable
 * policy or OS configuration becomes the error of every report object without calling the manager,
 * that clearing the cache and listing read no policy, and how cache nodes decide whether the
 * manager gets an HTTP client. They also check that results and monTime reach the report and that
 * invalid UTF-8 leaves no report.
 */
#include "cli/use_cases/halvo_cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/use_cases/os_patch_manager.h"
#include "cli/use_cases/parameters_storage.h"
#include "cli/use_cases/patch_manager.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using Json = nlohmann::json;

// Appends each call's name in order. List and Scan return values a test sets, and ClearCache
// reports 3 in the deleted counter.
class RecordingPatchManager : public IPatchManager {
 public:
  ProductListReport List() override {
    calls.push_back("List");
    return list;
  }
  ScanOutcome Scan(const SoftwarePolicy&) override {
    calls.push_back("Scan");
    return scan;
  }
  ApplyReportResult Apply(const SoftwarePolicy&) override {
    calls.push_back("Apply");
    return {};
  }
  UpgradeReport Upgrade(const SoftwarePolicy&) override {
    calls.push_back("Upgrade");
    return {};
  }
  DownloadResult ClearCache() override {
    calls.push_back("ClearCache");
    return DownloadResult{0, "", 0, 0, 3};
  }
  DownloadResult Download(const SoftwarePolicy&) override {
    calls.push_back("Download");
    return {};
  }
  void SetHttpClient(const std::shared_ptr<IHttpClient>&) override { calls.push_back("SetHttpClient"); }

  std::vector<std::string> calls;
  ProductListReport list;
  ScanOutcome scan;
};

// Counts policy and cache-node reads; policyReads is mutable because GetSoftwarePolicy is const.
class ScriptedParameters : public IParametersStorage {
 public:
  const SoftwarePolicyResult& GetSoftwarePolicy() const override {
    ++policyReads;
    return policy;
  }
  std::string GetCacheNodeList() override {
    ++cacheNodeReads;
    return cacheNodeList;
  }
  OsPatchingConfigResult GetOsPatchingConfig() override { return osConfig; }
  std::optional<ProxyConfig> GetProxyConfig() override { return std::nullopt; }

  SoftwarePolicyResult policy;
  OsPatchingConfigResult osConfig;
  std::string cacheNodeList;
  mutable int policyReads = 0;
  int cacheNodeReads = 0;
};

struct CliWorld {
  std::shared_ptr<RecordingPatchManager> manager = std::make_shared<RecordingPatchManager>();
  std::shared_ptr<ScriptedParameters> parameters = std::make_shared<ScriptedParameters>();
};

// Parses a boundary's text so reports can be compared as JSON.
Json Report(const std::unique_ptr<IOutputBoundary>& boundary) { return Json::parse(boundary->ToJson()); }

const Json kPolicyError = {{"code", 3}, {"message", "Failed to hash policy."}};

TEST(HalvoCLITest, AnUnreadablePolicyBecomesTheErrorOfEveryReportObjectWithoutRunningTheManager) {
  CliWorld world;
  world.parameters->policy.error = PatchError(3, "Failed to hash policy.");
  HalvoCLI cli(world.manager, world.parameters, true);
  // A policy error stops every policy-based command before the manager. The apply, scan, download
  // and upgrade objects each carry empty data plus the policy error, and the scan's download
  // object keeps zero counters.
  const auto apply = Report(cli.Apply(1));
  EXPECT_EQ(apply["patch_apply_report"], Json({{"data", Json::array()}, {"error", kPolicyError}}));
  EXPECT_EQ(apply["patch_scan_report"], Json({{"data", Json::array()}, {"error", kPolicyError}}));
  const auto scan = Report(cli.Scan(1));
  EXPECT_EQ(scan["patch_scan_report"]["error"], kPolicyError);
  EXPECT_EQ(scan["patch_download_report"],
            Json({{"data", {{"deleted", 0}, {"failed", 0}, {"succeeded", 0}}}, {"error", kPolicyError}}));
  EXPECT_EQ(Report(cli.Download(1, false))["patch_download_report"]["error"], kPolicyError);
  EXPECT_EQ(Report(cli.Upgrade(1))["patch_upgrade_report"], Json({{"data", Json::array()}, {"error", kPolicyError}}));
  // No call at all reaches the manager, not even SetHttpClient.
  EXPECT_EQ(world.manager->calls, std::vector<std::string>{});
}

TEST(HalvoCLITest, ClearingTheCacheAndListingReadNoPolicy) {
  CliWorld world;
  world.parameters->policy.error = PatchError(2, "no policy");
  HalvoCLI cli(world.manager, world.parameters, false);
  // Passing true as the second argument clears the cache. Its deleted count of 3 reaches the
  // report with no error, even though the policy has one.
  const auto download = cli.Download(4, true);
  EXPECT_EQ(download->GetCommandType(), CommandType::Download);
  EXPECT_EQ(Report(download)["patch_download_report"], Json({{"data", {{"deleted", 3}, {"failed", 0}, {"succeeded", 0}}}}));
  EXPECT_EQ(Report(cli.List(4))["products"], Json::array());
  // Neither command read the policy.
  EXPECT_EQ(world.parameters->policyReads, 0);
  EXPECT_EQ(world.manager->calls, (std::vector<std::string>{"ClearCache", "List"}));
}

TEST(HalvoCLITest, ListingNeverReadsTheCacheNodeList) {
  CliWorld world;
  world.parameters->cacheNodeList = R"({"nodes": []})";
  // With false as the third constructor argument the cache node list is never read.
  HalvoCLI cli(world.manager, world.parameters, false);
  EXPECT_EQ(world.parameters->cacheNodeReads, 0);
}

TEST(HalvoCLITest, WithoutUsableCacheNodesTheManagerGetsNoClient) {
  // An empty list and a list whose only node sits under caching are both treated as having no
  // usable nodes.
  for (const std::string list : {"", R"({"caching": {"nodes": [{"id": "n1"}]}})"}) {
    CliWorld world;
    world.parameters->cacheNodeList = list;
    test::LogCapture log;
    // With true the constructor reads the list once. Finding no usable nodes, it logs so and never
    // calls SetHttpClient.
    HalvoCLI cli(world.manager, world.parameters, true);
    EXPECT_EQ(world.parameters->cacheNodeReads, 1);
    EXPECT_TRUE(log.Contains("No cachenodes configured")) << list;
    EXPECT_EQ(world.manager->calls, std::vector<std::string>{}) << list;
  }
}

TEST(HalvoCLITest, ManagerResultsAndMonTimeReachTheReport) {
  CliWorld world;
  // Provider 2 with state 2 prints as CATALOG with Reader under outdated, and monTime -5 passes
  // through unchanged.
  world.manager->list.products[2] = {{"Reader", 2}};
  HalvoCLI cli(world.manager, world.parameters, false);
  const auto list = Report(cli.List(-5));
  EXPECT_EQ(list["monTime"], -5);
  EXPECT_EQ(list["products"], Json::parse(R"([{"libraryName": "CATALOG", "outdated": ["Reader"], "updated": []}])"));
  const auto scan = Report(cli.Scan(8));
  // Each command makes exactly one manager call.
  EXPECT_EQ(world.manager->calls, (std::vector<std::string>{"List", "Scan"}));
  EXPECT_EQ(scan["monTime"], 8);
}

TEST(HalvoCLITest, InvalidUtf8InAManagerResultLeavesNoReport) {
  CliWorld world;
  PatchReportEntry entry;
  // \xc3 starts a two-byte UTF-8 sequence that never ends, so rendering the scan throws instead of
  // returning a report.
  entry.patch.title = "Reader \xc3";
  world.manager->scan.scanReport.entries.push_back(entry);
  HalvoCLI cli(world.manager, world.parameters, false);
  EXPECT_THROW(cli.Scan(1), nlohmann::json::type_error);
}

// Counts OS manager calls and returns a scan report that a test sets.
class RecordingOsPatchManager : public IOSPatchManager {
 public:
  OSPatchReport Scan(const OsPatchingConfig&) override {
    ++calls;
    return scan;
  }
  OSPatchApplyReports Apply(const OsPatchingConfig&) override {
    ++calls;
    return {};
  }
  int calls = 0;
  OSPatchReport scan;
};

TEST(HalvoCLITest, AnUnreadableOsConfigurationBecomesTheErrorOfBothOsReports) {
  auto manager = std::make_shared<RecordingOsPatchManager>();
  auto parameters = std::make_shared<ScriptedParameters>();
  parameters->osConfig.error = PatchError(8, "no config");
  // This two-argument constructor takes the OS patch manager.
  HalvoCLI cli(manager, parameters);
  const Json error = {{"code", 8}, {"message", "no config"}};
  const auto scan = cli.OsScan(2);
  EXPECT_EQ(scan->GetCommandType(), CommandType::OsScan);
  EXPECT_EQ(Report(scan)["os_patch_scan_report"], Json({{"data", Json::array()}, {"error", error}}));
  const auto apply = Report(cli.OsApply(2));
  EXPECT_EQ(apply["os_patch_apply_report"], Json({{"data", Json::array()}, {"error", error}}));
  EXPECT_EQ(apply["os_patch_scan_report"], Json({{"data", Json::array()}, {"error", error}}));
  // While the configuration has an error, neither OS command calls the manager.
  EXPECT_EQ(manager->calls, 0);

  // Clearing the error lets the scan run once and the entry's id reach identifier.
  parameters->osConfig.error = PatchError();
  OSPatchReportEntry entry;
  entry.status = 1;
  entry.patch.id = "KB5";
  manager->scan.payload.push_back(entry);
  EXPECT_EQ(Report(cli.OsScan(2))["os_patch_scan_report"]["data"][0]["identifier"], "KB5");
  EXPECT_EQ(manager->calls, 1);
}

}  // namespace
}  // namespace halvo
