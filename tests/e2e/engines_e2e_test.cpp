// The winget and KeltoWPM engines in the real binary, through the wrapper-library and WPM-tool
// stand-ins placed in the agent's install folder.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/named_lock.h"
#include "support/e2e_data.h"
#include "support/engine_standins.h"
#include "support/halvo_fixture.h"
#include "support/winget_standin_folder.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One winget product with one patch, and one Microsoft product that KeltoWPM patches as a whole.
std::string EnginePolicy() {
  Json winget{{"libraryName", "winget"}, {"uid", "w-1"},         {"patchType", "patch"},
              {"version", "2.0"},        {"impact", "critical"}, {"title", "Vendor App 2.0"},
              {"releaseDate", "2024-06-01"}};
  Json document{{"products",
                 Json::array({Json{{"productUid", "prod-app"},
                                   {"vendorName", "Vendor"},
                                   {"productName", "Vendor App"},
                                   {"libraryProductId", "Vendor.App"},
                                   {"rules", Rules("auto", "auto", "install")},
                                   {"patches", Json::array({winget})}},
                              Json{{"productUid", "prod-teams"},
                                   {"vendorName", "Microsoft"},
                                   {"productName", "Microsoft Teams"},
                                   {"rules", Rules("auto", "auto", "install")},
                                   {"patches", Json::array()}}})}};
  return document.dump();
}

class EnginesE2ETest : public HalvoFixture {
 protected:
  void SetUp() override {
    HalvoFixture::SetUp();
    policy_ = WriteFile(root_ / "policy.json", EnginePolicy());
  }

  std::unique_ptr<test::WingetStandinFolder> InstallWinget() {
    return std::make_unique<test::WingetStandinFolder>(agentInstall_, HALVO_WINGET_STANDIN_PATH);
  }
  // The tool as KeltoWPM/KeltoWPM.exe below base (default: the agent's install folder).
  fs::path InstallKeltoWpm(const Json& scenario, const fs::path& base = {}) {
    return e2e::InstallKeltoWpm(base.empty() ? agentInstall_ : base, scenario);
  }
  fs::path WpmDatabase() const { return drive_ / "ProgramData" / "KeltoRMMAgent" / "storage" / "keltormm_patching.db3"; }

  fs::path policy_;
};

Json EngineWingetScenario() {
  const Json products = Json::array(
      {Json{{"id", "Vendor.App"}, {"installedVersion", "1.0"}, {"availableVersion", "2.0"}, {"arch", "x64"}, {"scope", "machine"}},
       Json{{"id", "Other.Tool"}, {"installedVersion", "5"}, {"availableVersion", ""}, {"arch", "x86"}, {"scope", "user"}}});
  return Json{
      {"settings", {{"response", Json::object()}}},
      {"list", {{"response", {{"products", products}}}, {"logLines", {"winget list ran", "via http://bob:hunter2@127.0.0.1:3128"}}}},
      {"install", {{"response", {{"installed", true}}}, {"logLines", {"installed Vendor.App"}}}},
      {"upgrade",
       {{"response",
         {{"products", Json::array({Json{{"id", "Vendor.App"}},
                                    Json{{"id", "Other.Tool"}, {"error", {{"code", 2316632065LL}, {"message", "no applicable upgrade"}}}}})}}}}},
  };
}

// The OPSWAT and catalog engines list before winget; while one of them is a placeholder its
// failure ends the command.
bool PlaceholderEndedTheList(const HalvoRun& run) {
  static const std::regex placeholderFailure(
      R"(Failed to list products with provider \[(opswat|CATALOG)\], error \[The [A-Za-z]+ engine is not built yet\])");
  return std::regex_search(run.log, placeholderFailure);
}

const std::string kSettingsReset = R"({"arguments":["reset","DefaultProxy"],"command":"settings"})";

std::string ListRequest(const std::string& filters) {
  std::string request = R"({"arguments":["--accept-source-agreements","--details")";
  if (::geteuid() == 0) request += R"(,"--scope","machine")";
  request += R"(],"command":"list")";
  if (!filters.empty()) request += R"(,"filters":)" + filters;
  return request + "}";
}

TEST_F(EnginesE2ETest, WingetListsThroughTheWrapperLibrary) {
  auto winget = InstallWinget();
  winget->WriteScenario(EngineWingetScenario());
  const auto list = Run({"list", "--enable-winget", "--no-parent", "-p", policy_.string()});
  ASSERT_EQ(list.exitCode, 0) << list.err << list.log;
  if (PlaceholderEndedTheList(list)) GTEST_SKIP() << "a placeholder engine before winget ends every list until it is built";
  ASSERT_TRUE(list.result) << list.log;
  EXPECT_NE(list.resultText.find("Vendor.App"), std::string::npos) << list.resultText;
  EXPECT_NE(list.resultText.find("Other.Tool"), std::string::npos) << list.resultText;
  EXPECT_NE(list.log.find("===> Start winget logs:"), std::string::npos);
  EXPECT_NE(list.log.find("winget list ran"), std::string::npos);
  EXPECT_EQ(winget->Requests(), (std::vector<std::string>{kSettingsReset, ListRequest("")}));
  EXPECT_EQ(winget->Counters()["allocated"], winget->Counters()["released"]);
}

TEST_F(EnginesE2ETest, WingetScansAppliesAndUpgradesThroughTheWrapperLibrary) {
  auto winget = InstallWinget();
  winget->WriteScenario(EngineWingetScenario());

  const auto scan = Run({"scan", "--enable-winget", "--no-parent", "-p", policy_.string()});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  ASSERT_TRUE(scan.result) << scan.log;
  const auto scanned = EntryOf(scan.result->at("patch_scan_report"), "w-1");
  ASSERT_FALSE(scanned.is_null()) << scan.resultText;
  EXPECT_EQ(scanned["libraryName"], "winget");
  EXPECT_NE(scan.log.find("winget list ran"), std::string::npos) << "winget's own log is copied";
  EXPECT_EQ(winget->Counters()["allocated"], winget->Counters()["released"]);

  const auto apply = Run({"apply", "--enable-winget", "--no-parent"});
  ASSERT_EQ(apply.exitCode, 0) << apply.log;
  const auto applied = EntryOf(apply.result->at("patch_apply_report"), "w-1");
  ASSERT_FALSE(applied.is_null()) << apply.resultText;
  EXPECT_EQ(applied["status"], "installed");
  EXPECT_NE(apply.log.find("installed Vendor.App"), std::string::npos);

  const auto upgrade = Run({"upgrade", "--enable-winget", "--no-parent"});
  ASSERT_EQ(upgrade.exitCode, 0) << upgrade.log;
  EXPECT_NE(upgrade.resultText.find("no applicable upgrade"), std::string::npos) << upgrade.resultText;

  // Byte for byte what reached the library: every run sets winget's proxy first.
  const std::string filtered = ListRequest(R"({"products":["Vendor.App"]})");
  const std::string install =
      R"({"arguments":["--exact","--id","Vendor.App","--version","2.0","--silent","--accept-package-agreements",)"
      R"("--accept-source-agreements","--force","--scope","machine"],"command":"install"})";
  const std::string upgradeAll =
      R"({"arguments":["--all","--silent","--accept-package-agreements","--accept-source-agreements",)"
      R"("--disable-interactivity","--scope","machine"],"command":"upgrade"})";
  EXPECT_EQ(winget->Requests(), (std::vector<std::string>{kSettingsReset, filtered, kSettingsReset, filtered, install,
                                                          filtered, kSettingsReset, upgradeAll}));
  EXPECT_EQ(winget->Counters()["allocated"], winget->Counters()["released"]);
}

TEST_F(EnginesE2ETest, UpgradeWithoutWingetRunsNoEngine) {
  auto winget = InstallWinget();
  winget->WriteScenario(EngineWingetScenario());
  const auto run = Run({"upgrade", "--no-parent"});
  EXPECT_EQ(run.exitCode, 0) << run.log;
  EXPECT_TRUE(winget->Requests().empty());
  EXPECT_EQ(run.log.find("patcher was constructed"), std::string::npos) << run.log;
}

TEST_F(EnginesE2ETest, TheProxyReachesWingetButItsCredentialsNeverReachTheLog) {
  auto winget = InstallWinget();
  winget->WriteScenario(EngineWingetScenario());
  ASSERT_EQ(Run({"list", "--no-parent", "-p", policy_.string()}).exitCode, 0);
  QueryRows(dataRoot_ / "storage" / "keltormm_halvo_patching.db3",
       "INSERT INTO PROXY_CONFIG (host, port, username, password) VALUES ('127.0.0.1', 3128, 'bob', 'hunter2')");
  fs::remove_all(dataRoot_ / "logs");
  const auto run = Run({"scan", "--enable-winget", "--no-parent"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const auto requests = winget->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], R"({"arguments":["set","DefaultProxy","http://bob:hunter2@127.0.0.1:3128"],"command":"settings"})");
  EXPECT_EQ(run.log.find("hunter2"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("http://***:***@127.0.0.1:3128"), std::string::npos) << run.log;
}

// Whatever the proxy host looks like, its URL reaches winget bracketed where it must be, and the
// password reaches neither our own lines nor the copies of winget's log.
TEST_F(EnginesE2ETest, ProxyCredentialsAreMaskedWhateverTheHost) {
  struct Row {
    const char* host;
    const char* url;    // as winget is told
    const char* shown;  // as our log shows it
  } rows[] = {
      {"::1", "http://bob:hunter2@[::1]:3128", "http://***:***@[::1]:3128"},
      {"[::1]", "http://bob:hunter2@[::1]:3128", "http://***:***@[::1]:3128"},
      {"_proxy.invalid", "http://bob:hunter2@_proxy.invalid:3128", "http://***:***@_proxy.invalid:3128"},
      {"b\u00fccher.invalid", "http://bob:hunter2@b%C3%BCcher.invalid:3128", "http://***:***@b%C3%BCcher.invalid:3128"},
      // Credentials typed into the host field, with a scheme and without one.
      {"http://alice:s3cret@127.0.0.1", "http://bob:hunter2@http%3A%2F%2Falice%3As3cret%40127.0.0.1:3128",
       "http://***:***@127.0.0.1:3128"},
      {"alice:s3cret@127.0.0.1", "http://bob:hunter2@alice%3As3cret%40127.0.0.1:3128", "http://***:***@127.0.0.1:3128"},
      // An '@' typed encoded: the URL encodes it once more.
      {"alice:s3cret%40127.0.0.1", "http://bob:hunter2@alice%3As3cret%2540127.0.0.1:3128",
       "http://***:***@127.0.0.1:3128"},
  };
  auto winget = InstallWinget();
  winget->WriteScenario(EngineWingetScenario());
  ASSERT_EQ(Run({"list", "--no-parent", "-p", policy_.string()}).exitCode, 0);
  const auto database = dataRoot_ / "storage" / "keltormm_halvo_patching.db3";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    const std::string masked = row.shown;
    auto scenario = EngineWingetScenario();
    scenario["list"]["logLines"] = Json::array({std::string("DefaultProxy: ") + row.url});
    winget->WriteScenario(scenario);
    fs::remove(winget->Folder() / "winget-requests.jsonl");
    QueryRows(database, "DELETE FROM PROXY_CONFIG");
    QueryRows(database, std::string("INSERT INTO PROXY_CONFIG (host, port, username, password) VALUES ('") + row.host +
                            "', 3128, 'bob', 'hunter2')");
    fs::remove_all(dataRoot_ / "logs");
    const auto run = Run({"scan", "--enable-winget", "--no-parent"});
    ASSERT_EQ(run.exitCode, 0) << run.log;
    const auto requests = winget->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(Json::parse(requests[0])["arguments"], Json::array({"set", "DefaultProxy", row.url}));
    EXPECT_EQ(run.log.find("hunter2"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("s3cret"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Proxy configuration provided: " + masked), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("\"DefaultProxy\",\n    \"" + masked + "\""), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("DefaultProxy: " + masked), std::string::npos) << run.log;
  }
}

TEST_F(EnginesE2ETest, WingetWithoutItsLibraryReportsTheLoadFailure) {
  const auto run = Run({"scan", "--enable-winget", "--no-parent", "-p", policy_.string()});
  EXPECT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->at("patch_scan_report").value("error", Json::object()).value("message", ""),
            "Failed to load winget library.")
      << run.resultText;
  EXPECT_NE(run.resultText.find("WINGET_LOAD_API_FAILED"), std::string::npos) << run.resultText;
}

Json EngineWpmScenario() {
  const Json scanReport{{"patch_scan_report",
                         {{"patch_list", Json::array({Json{{"identifier", "KB5001"},
                                                           {"product", "Teams"},
                                                           {"name", "Teams security update"},
                                                           {"severity", "Critical"},
                                                           {"status", "approved"},
                                                           {"downloadSize", "2048"},
                                                           {"rebootExpectation", "NEVER"}},
                                                      Json{{"identifier", "KB5002"},
                                                           {"product", "Visio"},
                                                           {"status", "approved"}}})}}}};
  return Json{{"scan", {{"exitCode", 0}, {"document", scanReport}}},
              {"apply", {{"exitCode", 0}, {"statuses", {{"KB5001", "installed"}}}, {"extra", {{"KB5001", {{"resultStatus", "Succeeded"}}}}}}}};
}

TEST_F(EnginesE2ETest, KeltoWpmScansAndAppliesThroughItsToolAndDatabase) {
  const auto folder = InstallKeltoWpm(EngineWpmScenario());
  const auto scan = Run({"scan", "--enable-keltowpm", "--no-parent", "-p", policy_.string()});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  const auto found = EntryOf(scan.result->at("patch_scan_report"), "KB5001");
  ASSERT_FALSE(found.is_null()) << scan.resultText;
  EXPECT_EQ(found["libraryName"], "keltowpm");
  EXPECT_EQ(found["productIdentifier"], "prod-teams");
  EXPECT_EQ(found["downloadSize"], 2048);
  EXPECT_EQ(found["requiresReboot"], false);
  EXPECT_TRUE(EntryOf(scan.result->at("patch_scan_report"), "KB5002").is_null()) << "Visio matches no policy title";

  const auto apply = Run({"apply", "--enable-keltowpm", "--no-parent"});
  ASSERT_EQ(apply.exitCode, 0) << apply.log;
  const auto applied = EntryOf(apply.result->at("patch_apply_report"), "KB5001");
  ASSERT_FALSE(applied.is_null()) << apply.resultText;
  EXPECT_EQ(applied["status"], "installed");
  EXPECT_EQ(applied["resultStatus"], "Succeeded");

  const auto rows = QueryRows(WpmDatabase(), "SELECT run_token, run_tool, param_name, param_value FROM RUN_PARAMETERS");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "KeltoWPM.exe");
  EXPECT_EQ(rows[0][2], "install_guids");
  EXPECT_EQ(rows[0][3], "KB5001");
  EXPECT_EQ(QueryRows(WpmDatabase(), "SELECT count(*) FROM DATABASECHANGELOG")[0][0], "6");

  const auto runs = KeltoWpmRuns(folder);
  std::vector<std::string> modes;
  for (const auto& run : runs) modes.push_back(run["mode"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"scan", "scan", "apply", "scan"}));
  const auto& applyRun = runs[2];
  const auto& arguments = applyRun["arguments"];
  ASSERT_EQ(arguments.size(), 14u) << arguments;
  EXPECT_EQ(arguments[10], "--run_token");
  EXPECT_EQ(arguments[11], rows[0][0]) << "the tool is told the token its parameters lie under";
  EXPECT_EQ(applyRun["runParameters"]["install_guids"]["value"], "KB5001");
  const auto data = (drive_ / "ProgramData" / "KeltoRMMAgent").string();
  EXPECT_EQ(arguments[0], "-a");
  EXPECT_EQ(arguments[2], data + "/storage/keltormm_patching.db3");
  EXPECT_EQ(arguments[4], data + "/jsonoutput/KeltoWPM-apply-output-ms.json");
}

TEST_F(EnginesE2ETest, KeltoWpmFailuresAreErrorResults) {
  struct Row {
    Json scan;
    std::string message;
    const char* why;
  };
  const auto output = (drive_ / "ProgramData" / "KeltoRMMAgent" / "jsonoutput" / "KeltoWPM-output-ms.json").string();
  const Row rows[] = {
      {Json{{"exitCode", 3}}, "Unknown WPM error code", "failing exit code"},
      {Json{{"writeNothing", true}}, "Failed to scan, error: [Failed to open file [" + output + "]]",
       "no report although an earlier one lies there"},
      {Json{{"document", Json::object()}}, "Failed to parse file [" + output + "]", "empty report"},
      {Json{{"document", {{"other", 1}}}}, "No [patch_scan_report] in file [" + output + "]", "report key missing"},
  };
  bool first = true;
  for (const auto& row : rows) {
    InstallKeltoWpm(Json{{"scan", row.scan}});
    WriteFile(output, R"({"patch_scan_report": {"patch_list": []}})");
    auto arguments = std::vector<std::string>{"scan", "--enable-keltowpm", "--no-parent"};
    if (first) arguments.insert(arguments.end(), {"-p", policy_.string()});
    first = false;
    const auto run = Run(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.log;
    const auto& report = run.result->at("patch_scan_report");
    EXPECT_EQ(report.value("error", Json::object()).value("message", ""), row.message) << row.why << "\n" << run.resultText;
  }
}

// Without the agent's install folder the tool's path would resolve against the folder halvo
// starts in: a tool planted there never runs, and the scan reports why.
TEST_F(EnginesE2ETest, KeltoWpmWithoutTheInstallFolderRunsNoToolFromTheCurrentFolder) {
  RemoveRootValue("Location");
  workingFolder_ = root_ / "current";
  const auto planted = InstallKeltoWpm(EngineWpmScenario(), workingFolder_);
  const auto scan = Run({"scan", "--enable-keltowpm", "--no-parent", "-p", policy_.string()});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  ASSERT_TRUE(scan.result) << scan.log;
  const auto error = scan.result->at("patch_scan_report").value("error", Json::object());
  EXPECT_EQ(error.value("code", 0), 87) << scan.resultText;
  EXPECT_EQ(error.value("message", ""),
            "KeltoWPM not started: the agent install folder is not known, tool path [KeltoWPM/KeltoWPM.exe] is not "
            "absolute")
      << scan.resultText;
  EXPECT_FALSE(fs::exists(planted / "keltowpm-runs.jsonl")) << "the planted tool ran";
}

TEST_F(EnginesE2ETest, ASecondWriterOfTheWpmDatabaseWaitsThenGivesUp) {
  const auto folder = InstallKeltoWpm(EngineWpmScenario());
  ASSERT_EQ(Run({"scan", "--enable-keltowpm", "--no-parent", "-p", policy_.string()}).exitCode, 0);
  ::setenv(platform::kLockDirVariable, lockDir_.c_str(), 1);
  auto holder = platform::NamedLock::Create("Global\\keltormm_patching");
  ASSERT_TRUE(holder && holder->TryLock());
  const auto start = std::chrono::steady_clock::now();
  const auto apply = Run({"apply", "--enable-keltowpm", "--no-parent"});
  const auto waited = std::chrono::steady_clock::now() - start;
  holder->Unlock();
  ASSERT_EQ(apply.exitCode, 0) << apply.log;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  const auto entry = EntryOf(apply.result->at("patch_apply_report"), "KB5001");
  ASSERT_FALSE(entry.is_null()) << apply.resultText;
  EXPECT_EQ(entry["status"], "failed");
  EXPECT_EQ(entry.value("error", Json::object()).value("message", ""),
            "Failed to apply, error: [Failed to lock WPM DB mutex]")
      << apply.resultText;
  for (const auto& run : KeltoWpmRuns(folder)) EXPECT_NE(run["mode"], "apply") << "never started";
  EXPECT_TRUE(QueryRows(WpmDatabase(), "SELECT * FROM RUN_PARAMETERS").empty());
}

}  // namespace
}  // namespace halvo::e2e
