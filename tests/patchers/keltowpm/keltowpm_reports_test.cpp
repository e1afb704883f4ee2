/*
 * Tests the helpers that turn the KeltoWPM tool's JSON into patch results. One patch object of the
 * tool becomes provider data kept with a result. A product name is matched to a policy patch by
 * its title, and a severity text maps to an impact. Scan and apply reports are read item by item
 * from their patch_list into results keyed by uid. PolicyPatch and PolicyEntry give policy patches
 * a distinct product id and provider list, so a test can see which fields a result took from the
 * policy. Wrong JSON types must surface as nlohmann::json exceptions, while unknown or absent
 * optional values fall back to defaults.
 */
#include "patchers/keltowpm/keltowpm_reports.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "support/log_capture.h"

namespace halvo::keltowpm {
namespace {

using nlohmann::json;

Patch PolicyPatch(const std::string& uid, const std::string& title) {
  Patch patch;
  patch.id = uid;
  patch.productId = "product-" + uid;
  patch.title = title;
  // The provider list is copied into matched scan findings, as the expected patch in the scan test
  // shows.
  patch.providers = {4};
  return patch;
}

PatchReportEntry PolicyEntry(const std::string& uid) {
  PatchReportEntry entry;
  entry.patch = PolicyPatch(uid, "Title " + uid);
  return entry;
}

TEST(WpmDataTest, ReadsTheToolsPatchObject) {
  // Reading a full object: the downloadSize text becomes a number, rebootExpectation becomes
  // requiresReboot, type is renamed category, and identifier is dropped. An empty error-code
  // object gets code '0' with an empty key and message.
  const auto full = MakeWpmData(json::parse(R"({
      "identifier": "x", "needsSerialization": true, "downloadSize": "1234", "rebootExpectation": "ALWAYS",
      "publishDate": "2024-01-02", "resultStatus": "Succeeded", "type": "Security", "cveNumbers": "CVE-1",
      "product": "Windows 11", "description": "d",
      "errorCodes": [{"code": "-5", "key": "K", "message": "M"}, {}]})"));
  EXPECT_EQ(full->ToJson(), json::parse(R"({
      "needsSerialization": true, "downloadSize": 1234, "requiresReboot": true, "publishDate": "2024-01-02",
      "resultStatus": "Succeeded", "category": "Security", "cveNumbers": "CVE-1", "product": "Windows 11",
      "description": "d", "errorCodes": [{"code": "-5", "key": "K", "message": "M"},
                                         {"code": "0", "key": "", "message": ""}]})"));
  // An empty object yields only the two flags, both false; absent optional fields are left out of
  // the JSON.
  EXPECT_EQ(MakeWpmData(json::object())->ToJson(), json::parse(R"({"needsSerialization": false, "requiresReboot": false})"));

  struct RebootCase {
    json value;
    bool requiresReboot;
  };
  // When the key is present, only NEVER means no reboot. Any other value, even a number or null,
  // means one is required.
  for (const auto& c : {RebootCase{"NEVER", false}, RebootCase{"SOMETIMES", true}, RebootCase{7, true},
                        RebootCase{nullptr, true}}) {
    EXPECT_EQ(MakeWpmData(json{{"rebootExpectation", c.value}})->requiresReboot, c.requiresReboot) << c.value;
  }

  struct SizeCase {
    json value;
    std::optional<std::uint64_t> size;
  };
  // The leading digits of a text are the size; a sign, or a text that does not start with a
  // digit, or digits past 64 bits, are unreadable.
  for (const auto& c : {SizeCase{"1234", 1234u}, SizeCase{"12abc", 12u}, SizeCase{"12 MB", 12u},
                        SizeCase{"0x10", 0u}, SizeCase{"007", 7u}, SizeCase{"abc", std::nullopt},
                        SizeCase{1234, std::nullopt}, SizeCase{"99999999999999999999999", std::nullopt},
                        SizeCase{"18446744073709551616abc", std::nullopt},
                        SizeCase{"18446744073709551615", 18446744073709551615u},
                        SizeCase{"18446744073709551615x", 18446744073709551615u}, SizeCase{"-5", std::nullopt},
                        SizeCase{"-0", std::nullopt}, SizeCase{"+5", std::nullopt}, SizeCase{" 5", std::nullopt},
                        SizeCase{"", std::nullopt}, SizeCase{"a12", std::nullopt}}) {
    test::LogCapture log;
    const auto data = MakeWpmData(json{{"downloadSize", c.value}});
    // For example, '0x10' reads as 0 because the digits stop at 'x'. '18446744073709551615' is the
    // largest value 64 bits hold and is kept, while one more is unreadable even with text after
    // it.
    EXPECT_EQ(data->downloadSize, c.size) << c.value;
    // An unreadable size is logged with its raw JSON value; a readable one logs nothing.
    EXPECT_EQ(log.Contains("Failed to parse downloadSize [" + c.value.dump() + "]"), !c.size.has_value()) << c.value;
  }
}

TEST(WpmDataTest, WrongTypesAreErrors) {
  // Each wrong type throws rather than being skipped, including a document that is not an object
  // at all.
  for (const char* text : {R"({"needsSerialization": "yes"})", R"({"publishDate": null})", R"({"product": 5})",
                           R"({"type": []})", R"({"errorCodes": {"code": "1"}})", R"([1])", R"("patch")"}) {
    EXPECT_THROW(MakeWpmData(json::parse(text)), json::exception) << text;
  }
}

TEST(KeltoWpmMatchingTest, ProductsMatchTitlesIgnoringCaseAndByTheDotNetPrefix) {
  // The policy patch with an empty title matches nothing, not even an empty product.
  const PolicyPatchMap policy = {{"n", PolicyPatch("n", "notepad++ 8.6 update")},
                                 {"d", PolicyPatch("d", ".net framework 4.8")},
                                 {"e", PolicyPatch("e", "")}};
  struct Case {
    std::string product;
    std::optional<std::string> uid;
  };
  // A product matches when a title contains it, ignoring case. So 'net' matches the .net title by
  // containment, while '.NET Runtime' and '.net core' occur in no title and match only through the
  // shared .net start.
  const Case cases[] = {
      {"Notepad", "n"}, {"NOTEPAD++", "n"}, {".NET Runtime", "d"}, {".net core", "d"},
      {"Office", std::nullopt}, {"", std::nullopt}, {"net", "d"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    const auto found = FindPolicyPatch(c.product, "KB1", policy);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.uid) << c.product;
    if (!c.uid) {
      // A miss is logged with the patch id and the product in quotes.
      EXPECT_TRUE(log.Contains("product for patch 'KB1' NOT found: '" + c.product + "' ")) << c.product;
    }
  }
  test::LogCapture log;
  FindPolicyPatch("Notepad", "KB2", policy);
  // A hit logs the patch id, the product and the matched title.
  EXPECT_TRUE(log.Contains("3PP product for patch 'KB2' found: 'Notepad' | 'notepad++ 8.6 update'"));
}

TEST(KeltoWpmMatchingTest, SeverityGivesTheImpact) {
  // Critical and important, in any case, give impact 1. Everything else, empty included, gives 2.
  const std::pair<const char*, int> cases[] = {{"CRITICAL", 1}, {"critical", 1}, {"Important", 1},
                                               {"LOW", 2},      {"", 2},         {"moderate", 2}};
  for (const auto& [severity, impact] : cases) EXPECT_EQ(SeverityToImpact(severity), impact) << severity;
}

TEST(KeltoWpmScanReportTest, MatchedPatchesBecomeNewPatchesOfThisEngine) {
  const PolicyPatchMap policy = {{"p1", PolicyPatch("p1", "Mozilla Firefox ESR")}};
  // No result comes from an item that is not an object, has a null product, or matches no policy
  // title. A repeated identifier is also dropped, so the first KB-1 wins over its later 'manual'
  // copy. KB-4 is kept despite its unknown status.
  const auto report = json::parse(R"({"patch_list": [
      {"identifier": "KB-1", "product": "firefox", "name": "Firefox 128.1", "severity": "Important",
       "status": "Approved", "downloadSize": "10"},
      {"identifier": "KB-2", "product": null, "status": "approved"},
      "not an object",
      {"identifier": "KB-3", "product": "Chrome", "status": "approved"},
      {"identifier": "KB-1", "product": "Firefox", "name": "again", "status": "manual"},
      {"identifier": "KB-4", "product": "Firefox", "status": "nonsense"}]})");
  const auto result = ParseScanReport(report, policy);
  EXPECT_EQ(result.code, 0);
  ASSERT_EQ(result.payload.size(), 2u);
  const auto& finding = result.payload.at("KB-1");
  Patch expected;
  expected.id = "KB-1";
  expected.productId = "product-p1";
  expected.providers = {4};
  // The finding takes its id and title from the tool, its product id and providers from the
  // matched policy patch, and its impact from the severity.
  expected.title = "Firefox 128.1";
  expected.impact = 1;
  expected.type = 2;
  EXPECT_EQ(finding.patch, expected);
  EXPECT_EQ(finding.state, 2);
  EXPECT_EQ(finding.library, 4);
  // extraCode 1 comes with status Approved; the unrecognised status of KB-4 gives 0.
  EXPECT_EQ(finding.extraCode, 1);
  EXPECT_TRUE(finding.installedVersion.empty());
  ASSERT_TRUE(finding.providerData);
  EXPECT_EQ(finding.providerData->ToJson()["downloadSize"], 10);
  EXPECT_EQ(result.payload.at("KB-4").extraCode, 0);
  EXPECT_EQ(result.payload.at("KB-4").patch.impact, 2) << "no severity is recommended";

  // A missing or null patch_list is an empty, successful scan.
  for (const char* text : {R"({})", R"({"patch_list": null})"}) {
    const auto empty = ParseScanReport(json::parse(text), policy);
    EXPECT_EQ(empty.code, 0);
    EXPECT_TRUE(empty.payload.empty()) << text;
  }
  // A product of the wrong type, a missing identifier or a missing status throws.
  for (const char* text : {R"({"patch_list": [{"product": 5, "status": "a", "identifier": "x"}]})",
                           R"({"patch_list": [{"product": "Firefox", "status": "a"}]})",
                           R"({"patch_list": [{"product": "Firefox", "identifier": "x"}]})"}) {
    EXPECT_THROW(ParseScanReport(json::parse(text), policy), json::exception) << text;
  }
}

TEST(KeltoWpmApplyReportTest, OutcomesOfTheAppliedPatchesOnly) {
  const std::vector<PatchReportEntry> entries = {PolicyEntry("a"), PolicyEntry("b"), PolicyEntry("c")};
  // Here patch_list is an object whose values are the items, while the scan test and the adaptor
  // tests use an array; both shapes are read.
  const auto report = json::parse(R"({"patch_list": {
      "1": {"identifier": "a", "status": "Installed", "rebootExpectation": "ALWAYS"},
      "2": {"identifier": "b", "status": "failed", "errorCodes": [{"code": "-4006", "key": "k", "message": "m"}]},
      "3": {"identifier": "z", "status": "installed"},
      "4": {"identifier": "a", "status": "failed"},
      "5": {"identifier": "c", "status": "what"}}})");
  // The reboot flag passed in decides rebootRequired for installed patches. The ALWAYS expectation
  // on item 1 does not change that result.
  for (bool rebootPending : {false, true}) {
    const auto result = ParseApplyReport(report, entries, rebootPending);
    EXPECT_EQ(result.code, 0);
    // z is not among the entries and is dropped, and the later 'a' failure is ignored.
    ASSERT_EQ(result.payload.size(), 3u);
    const auto& a = result.payload.at("a");
    EXPECT_EQ(a.status, 4) << "the first element of a repeated identifier stays";
    EXPECT_EQ(a.rebootRequired, rebootPending);
    EXPECT_EQ(a.library, 4);
    EXPECT_EQ(a.patch, entries[0].patch);
    EXPECT_EQ(a.error, PatchError(0, ""));
    EXPECT_FALSE(a.timestamp.empty());
    const auto& b = result.payload.at("b");
    EXPECT_EQ(b.status, 5);
    EXPECT_FALSE(b.rebootRequired) << "a failed patch never waits for a reboot";
    EXPECT_EQ(b.providerData->ToJson()["errorCodes"][0]["code"], "-4006");
    // An unknown status ('what') gives status 0 and no reboot.
    EXPECT_EQ(result.payload.at("c").status, 0);
    EXPECT_FALSE(result.payload.at("c").rebootRequired);
  }
  // A null patch_list gives no results. An item without identifier or status, or one that is not
  // an object, throws.
  EXPECT_TRUE(ParseApplyReport(json::parse(R"({"patch_list": null})"), entries, false).payload.empty());
  EXPECT_THROW(ParseApplyReport(json::parse(R"({"patch_list": [{"status": "installed"}]})"), entries, false),
               json::exception);
  EXPECT_THROW(ParseApplyReport(json::parse(R"({"patch_list": [{"identifier": "a"}]})"), entries, false),
               json::exception);
  EXPECT_THROW(ParseApplyReport(json::parse(R"({"patch_list": ["a"]})"), entries, false), json::exception);
}

}  // namespace
}  // namespace halvo::keltowpm
