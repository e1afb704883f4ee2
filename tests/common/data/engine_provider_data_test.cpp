/*
 * Checks the JSON that each engine's provider data writes, plus the defaults of the scan and patch
 * result records. Opswat data becomes null when it holds no errors. Catalog data always writes an
 * error array. WPM data always writes its two flags and only the optional members that were set.
 * Error entries use the SDK result form, with the code as text.
 */
#include "common/data/engine_provider_data.h"

#include <gtest/gtest.h>

#include "common/data/os_patch.h"
#include "common/data/report_results.h"

namespace halvo {
namespace {

TEST(ProviderDataJson, OpswatDataIsNullWithoutErrorsAndListsThemOtherwise) {
  // With no error codes the whole object is null, not an empty object, whatever the two
  // constructor values are.
  EXPECT_TRUE(OpswatData(12, true).ToJson().is_null());
  const OpswatData failed({patch_error::LookupSdkResult(-1), SdkResultInfo{7, "K", "M"}});
  const auto json = failed.ToJson();
  ASSERT_EQ(json.size(), 1u);
  ASSERT_EQ(json.at("errorCodes").size(), 2u);
  // The SDK result code is written as the decimal text "7". The key and message come from shortId
  // and description.
  EXPECT_EQ(json["errorCodes"][1], (nlohmann::json{{"code", "7"}, {"key", "K"}, {"message", "M"}}));
  // Errors keep the order they were given in, so the looked-up unknown result comes first.
  EXPECT_EQ(json["errorCodes"][0], patch_error::SdkResultToJson(patch_error::LookupSdkResult(-1)));
}

TEST(ProviderDataJson, CatalogDataAlwaysHasTheErrorArray) {
  // An empty error list still gives an errorCodes member, here an empty array.
  EXPECT_EQ(CatalogPatcherProviderData({}).ToJson(), (nlohmann::json{{"errorCodes", nlohmann::json::array()}}));
  EXPECT_EQ(CatalogPatcherProviderData({{13, "13", "Package definition file not found"}}).ToJson(),
            nlohmann::json::parse(
                R"({"errorCodes": [{"code": "13", "key": "13", "message": "Package definition file not found"}]})"));
}

TEST(ProviderDataJson, WpmDataWritesItsFlagsAndOnlyPresentMembers) {
  keltowpm::WpmData data;
  // A default WpmData writes only needsSerialization and requiresReboot. Every other member is
  // left out until it is given a value.
  EXPECT_EQ(data.ToJson(), nlohmann::json::parse(R"({"needsSerialization": false, "requiresReboot": false})"));
  data.needsSerialization = true;
  data.downloadSize = 1024;
  data.publishDate = "2024-02-02";
  data.resultStatus = "Succeeded";
  data.category = "Security";
  data.cveNumbers = "CVE-1, CVE-2";
  data.product = "Windows";
  data.description = "desc";
  data.errorCodes = {{1, "k", "m"}};
  EXPECT_EQ(data.ToJson(), nlohmann::json::parse(R"({
      "needsSerialization": true, "requiresReboot": false, "downloadSize": 1024,
      "publishDate": "2024-02-02", "resultStatus": "Succeeded", "category": "Security",
      "cveNumbers": "CVE-1, CVE-2", "product": "Windows", "description": "desc",
      "errorCodes": [{"code": "1", "key": "k", "message": "m"}]})"));
}

TEST(ResultRecords, FreshRecordsAreSuccessesAndInstalledVersionsAreLookedUp) {
  const ScanOutcome outcome;
  EXPECT_EQ(outcome.downloadReport, DownloadResult{});
  EXPECT_EQ(outcome.scanReport.code, 0);
  PatchScanReport report;
  report.productTexts["P"] = "2.0";
  EXPECT_EQ(report.GetInstalledVersion("P"), "2.0");
  // A product with no entry gives an empty version rather than failing.
  EXPECT_EQ(report.GetInstalledVersion("Q"), "");

  OSPatch patch;
  patch.id = "kb1";
  const OSPatchResult installed(patch, PatchError(0, ""));
  // Error code 0 gives state 4 and stamps an install date. A nonzero code gives state 5 and keeps
  // the given message. These are the numbers of the installed and failed rows in the
  // approval-status table.
  EXPECT_EQ(installed.GetState(), 4);
  EXPECT_FALSE(installed.GetInstallDate().empty());
  const OSPatchResult failed(patch, PatchError(9, "no"));
  EXPECT_EQ(failed.GetState(), 5);
  EXPECT_EQ(failed.message, "no");
}

}  // namespace
}  // namespace halvo
