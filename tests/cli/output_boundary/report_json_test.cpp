/*
 * Tests the helpers that build and print report JSON. ReportDocument starts a document with
 * distress_signals and monTime, the report builders fill the command objects, PatchEntry turns one
 * patch entry into an object and merges its provider data, and Dump prints the result. Fixed
 * provider data and a default entry feed them. The expected objects show how numeric fields become
 * names, when error members appear, how signals are ordered and how bad input makes rendering
 * throw.
 */
#include "cli/output_boundary/report_json.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "cli/output_boundary/output_boundary.h"
#include "common/data/report_results.h"
#include "common/monitoring/distress_monitor.h"

namespace halvo {
namespace {

// Provider data that returns one fixed JSON value, letting tests feed objects, null, arrays or
// scalars into PatchEntry.
class FixedProviderData : public IProviderData {
 public:
  explicit FixedProviderData(nlohmann::json value) : value_(std::move(value)) {}
  nlohmann::json ToJson() const noexcept override { return value_; }

 private:
  nlohmann::json value_;
};

// With its defaults this entry renders to the object in the first test's expected text: for
// example, impact 1 becomes critical, architecture 2 becomes X64 and type 1 becomes installer.
PatchReportEntry Entry(std::string title = "Zip 7", std::string version = "23.01") {
  Patch patch{.id = "p-1", .productId = "prod-1", .impact = 1, .title = std::move(title), .availableVersion = "23.01",
              .architecture = 2, .type = 1};
  return PatchReportEntry(0, patch, 1, 2, PatchError(), nullptr, "", std::move(version), "2024-01-02");
}

TEST(ReportJsonTest, DocumentIsIndentedByTwoWithKeysInByteOrderAndUnescapedUtf8) {
  auto document = report_json::ReportDocument(42);
  // The title holds é as raw UTF-8 bytes and an embedded quote. The output must keep é unescaped,
  // escape only the quote, sort keys by byte order and indent by two spaces.
  document["patch_scan_report"] = report_json::PatchReport(0, "", {Entry("Caf\xc3\xa9 \"x\"")});
  const std::string expected = R"({
  "distress_signals": null,
  "monTime": 42,
  "patch_scan_report": {
    "data": [
      {
        "_action_": "insert",
        "architecture": "X64",
        "identifier": "p-1",
        "impact": "critical",
        "installDate": "",
        "isDefault": false,
        "libraryName": "CATALOG",
        "productIdentifier": "prod-1",
        "releaseDate": "2024-01-02",
        "status": "approved",
        "title": "Café \"x\"",
        "type": "installer",
        "version": "23.01"
      }
    ]
  }
})";
  EXPECT_EQ(report_json::Dump(document), expected);
}

TEST(ReportJsonTest, MonTimeIsTheGivenValueOrNowForZero) {
  // Any non-zero value, even a negative one, comes back unchanged.
  EXPECT_EQ(report_json::MonTimeValue(42), 42);
  EXPECT_EQ(report_json::MonTimeValue(-5), -5);
  // Zero means the current time in seconds since the epoch. The 5-second window leaves room for a
  // slow run.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = report_json::MonTimeValue(0);
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

TEST(ReportJsonTest, DistressSignalsAreInternalThenWarnThenError) {
  auto& monitor = DistressMonitor::Instance();
  // Signals are captured as error, warn, internal, warn. The output is ordered by type with
  // internal first, and the repeated W1 capture appears twice.
  monitor.Capture(kDistressError, "E1", "e");
  monitor.Capture(kDistressWarn, "W1", "w");
  monitor.Capture(7, "I1", "i");
  monitor.Capture(kDistressWarn, "W1", "w");
  const auto signals = report_json::DistressSignals();
  ASSERT_TRUE(signals.is_array());
  ASSERT_EQ(signals.size(), 4u);
  const char* expected[][2] = {{"I1", "internal"}, {"W1", "warn"}, {"W1", "warn"}, {"E1", "error"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(signals[i]["code"], expected[i][0]);
    EXPECT_EQ(signals[i]["type"], expected[i][1]);
  }
}

TEST(ReportJsonTest, ProviderDataMergesUnderTheEntrysErrorAndVersionRules) {
  struct Row {
    const char* why;
    nlohmann::json provider;
    std::string entryVersion;
    PatchError error;
    const char* key;
    nlohmann::json expected;
  };
  // Each row sets the provider object and the entry's version and error, then checks one key.
  // Provider members override the entry's, except version, where a non-empty entry version wins,
  // and error, which a non-zero entry error replaces.
  const Row rows[] = {
      {"provider title wins", {{"title", "Other"}}, "1.0", {}, "title", "Other"},
      {"entry version wins", {{"version", "9"}}, "1.0", {}, "version", "1.0"},
      {"provider version kept when entry's is empty", {{"version", "9"}}, "", {}, "version", "9"},
      {"entry error replaces provider's", {{"error", "x"}}, "1.0", {3, "Failed to hash policy."}, "error",
       {{"code", 3}, {"message", "Failed to hash policy."}}},
      {"provider error kept when entry has none", {{"errorCodes", nlohmann::json::array()}}, "1.0", {}, "errorCodes",
       nlohmann::json::array()},
      {"empty object adds nothing", nlohmann::json::object(), "1.0", {}, "title", "Zip 7"},
      {"null adds nothing", nullptr, "1.0", {}, "title", "Zip 7"},
  };
  for (const auto& row : rows) {
    auto entry = Entry("Zip 7", row.entryVersion);
    entry.providerData = std::make_shared<FixedProviderData>(row.provider);
    entry.error = row.error;
    const auto object = report_json::PatchEntry(entry);
    EXPECT_EQ(object.at(row.key), row.expected) << row.why;
  }
  // With no provider data and error code 0 there is no error member. An empty array as provider
  // data yields the same object as none.
  auto plain = report_json::PatchEntry(Entry());
  EXPECT_FALSE(plain.contains("error"));
  auto empty = Entry();
  empty.providerData = std::make_shared<FixedProviderData>(nlohmann::json::array());
  EXPECT_EQ(report_json::PatchEntry(empty), plain);
}

TEST(ReportJsonTest, ProviderDataThatIsNoObjectFailsTheRendering) {
  // A non-empty array, a string and a number all throw type_error, while the empty array above is
  // accepted.
  for (const nlohmann::json& bad : {nlohmann::json::array({1}), nlohmann::json("text"), nlohmann::json(5)}) {
    auto entry = Entry();
    entry.providerData = std::make_shared<FixedProviderData>(bad);
    EXPECT_THROW(report_json::PatchEntry(entry), nlohmann::json::type_error) << bad.dump();
  }
}

TEST(ReportJsonTest, InvalidUtf8FailsTheBoundary) {
  auto document = report_json::ReportDocument(1);
  // 0xff never occurs in UTF-8, so dumping the document inside the OutputBoundary constructor
  // throws and no boundary is created.
  document["patch_scan_report"] = report_json::PatchReport(0, "", {Entry("bad \xff title")});
  try {
    OutputBoundary boundary(CommandType::Scan, 1, document);
    FAIL() << "rendered invalid UTF-8";
  } catch (const nlohmann::json::type_error& error) {
    EXPECT_NE(std::string(error.what()).find("invalid UTF-8 byte at index "), std::string::npos);
  }
}

TEST(ReportJsonTest, ErrorMemberOnlyForNonZeroCodes) {
  // Code 0 leaves out error even when a message is given. Code 3 adds code and message beside
  // data.
  EXPECT_EQ(report_json::PatchReport(0, "", {}), (nlohmann::json{{"data", nlohmann::json::array()}}));
  EXPECT_EQ(report_json::PatchReport(3, "Failed to hash policy.", {}),
            (nlohmann::json{{"data", nlohmann::json::array()},
                            {"error", {{"code", 3}, {"message", "Failed to hash policy."}}}}));
  EXPECT_EQ(report_json::Dump(report_json::DownloadReport(0, "", 0, 0, 0)),
            "{\n  \"data\": {\n    \"deleted\": 0,\n    \"failed\": 0,\n    \"succeeded\": 0\n  }\n}");
}

TEST(ReportJsonTest, UpgradeItemsCarryStatusNamesAndTheirOwnErrors) {
  // Status 4 prints as installed, and 99, outside the known statuses, prints as unknown. Only the
  // item with non-zero code 7 gets its own error, and report code 0 adds none at the top level.
  const std::vector<ProductUpgradeEntry> products = {{"prod-a", 0, "", 4}, {"prod-b", 7, "no", 99}};
  const auto report = report_json::UpgradeReport(0, "", products);
  EXPECT_EQ(report["data"][0], (nlohmann::json{{"productId", "prod-a"}, {"status", "installed"}}));
  EXPECT_EQ(report["data"][1], (nlohmann::json{{"error", {{"code", 7}, {"message", "no"}}},
                                               {"productId", "prod-b"},
                                               {"status", "unknown"}}));
  EXPECT_FALSE(report.contains("error"));
}

// Row type handed to ListProducts, holding a product name and a state.
struct ProductRow {
  std::string product;
  int state;
};

TEST(ReportJsonTest, ListWritesUpdatedAndOutdatedPerProviderInIdOrder) {
  // Provider 2 is written first here, but the map orders its ids, so provider 1 comes first. State
  // 1 goes to updated, 2 to outdated and 3 to neither. Provider 1's only product is in state 3, so
  // both of its lists stay empty.
  const std::map<int, std::vector<ProductRow>> products = {
      {2, {{"B", 1}, {"C", 2}, {"D", 3}}},
      {1, {{"A", 3}}},
  };
  const auto list = report_json::ListProducts(products);
  EXPECT_EQ(list, nlohmann::json::parse(R"([
    {"libraryName": "opswat", "outdated": [], "updated": []},
    {"libraryName": "CATALOG", "outdated": ["C"], "updated": ["B"]}])"));
  EXPECT_EQ(report_json::ListProducts(std::map<int, std::vector<ProductRow>>{}), nlohmann::json::array());
}

// The defaults give a complete OS patch, so one default-built entry is enough for the test below.
struct OsPatchRow {
  std::string id = "KB1";
  int severity = 1;
  std::string name = "n", title = "t", impact = "high", type = "security";
  std::vector<std::string> cveNumbers{"CVE-1", "CVE-2"};
  std::string reboot = "yes", releaseDate = "2024";
};
struct OsEntryRow {
  int status = 1;
  OsPatchRow patch;
  PatchError error;
  std::string installDate;
};

TEST(ReportJsonTest, OsEntriesCarryTheFixedProductIdentifierAndSeverityName) {
  std::vector<OsEntryRow> entries(1);
  // The entry's own error appears inside its object. Status 1 prints as approved and severity 1 as
  // security, and productIdentifier is a fixed value not taken from the row.
  entries[0].error = PatchError(5, "nope");
  const auto report = report_json::OsReport(0, "", entries);
  EXPECT_EQ(report, nlohmann::json::parse(R"({"data": [{
    "cveNumbers": ["CVE-1", "CVE-2"], "error": {"code": 5, "message": "nope"}, "identifier": "KB1",
    "impact": "high", "installDate": "", "name": "n", "productIdentifier": "KeltoOne", "reboot": "yes",
    "releaseDate": "2024", "severity": "security", "status": "approved", "title": "t", "type": "security"}]})"));
}

}  // namespace
}  // namespace halvo
