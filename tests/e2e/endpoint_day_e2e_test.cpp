// One day of an endpoint, run by the real binary as the agent runs it: every engine's outside
// component at its place, the agent's registry settings, CA bundle, lock and policy files, an
// HTTPS vendor server and a pinned cache node on loopback, and the agent's commands one after
// another against the same data root, through an install, a winget upgrade and a reboot.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.h"
#include "common/utility/sha256_validator.h"
#include "cookie_service_standin.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"
#include "patchers/shared/office365/office365_test_support.h"
#include "support/e2e_data.h"
#include "support/engine_standins.h"
#include "support/halvo_fixture.h"
#include "support/test_files.h"
#include "support/winget_standin_folder.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace catalog = test::catalog_fixture;
using Json = nlohmann::json;
using test::ReadText;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::TestHttpServer;

// Every step passes this as --mon-time, and the loop expects it back as the result's monTime.
// Comparing dump() with the bare digits holds only if the result stores it as a number, because
// dumping a string adds quotes.
const std::string kMonTime = "1765872000";
// The installers' contents. Their SHA-256 goes into the SDK answers and the catalog definitions,
// so a fetched file matches only if it has exactly these bytes.
const std::string kOpswatInstaller = "MZ opswat tool installer";
const std::string kCatalogInstaller = "MZ catalog tool installer";
// These are routes on the vendor server. The cache node's interceptor serves only the first one's
// URL, so catalog fetches have to reach the vendor.
constexpr const char* kOpswatInstallerPath = "/opswat/tool-setup.exe";
constexpr const char* kCatalogInstallerPath = "/catalog/tool.exe";
// The Click-to-Run registry starts at the installed version, and the apply step expects the target
// version there afterwards.
constexpr const char* kOfficeInstalled = "16.0.17328.20184";
constexpr const char* kOfficeTarget = "16.0.17928.20114";
// Both OS reports expect this error, because nothing the fixture sets up gives an OS patch source.
const Json kNoOsSource = {{"code", 27}, {"message", "No OS patch source is available on this system."}};

// Statuses by patch id, as a report lists them.
using Statuses = std::map<std::string, std::string>;

// What the policy asks, engine by engine: the approved patches are installed during the day,
// the manual and rejected ones stay.
const Statuses kMorningScan = {
    {"p-4021", "approved"}, {"p-365", "approved"}, {"p-5050", "manual"},                      // OPSWAT
    {"cat-1", "approved"},  {"cat-2", "rejected"},                                            // catalog
    {"w-1", "approved"},    {"w-2", "manual"},                                                // winget
    {"KB5001", "approved"}, {"KB5003", "rejected"},                                           // KeltoWPM
};
// Only the approved patches of kMorningScan turn up here as installed. The manual and rejected
// ones are absent from the apply report.
const Statuses kApplied = {
    {"p-4021", "installed"}, {"p-365", "installed"}, {"cat-1", "installed"}, {"w-1", "installed"}, {"KB5001", "installed"}};
// After the installs, the installed patches leave the scan and the four that were never approved
// remain.
const Statuses kAfterInstalls = {{"p-5050", "manual"}, {"cat-2", "rejected"}, {"w-2", "manual"}, {"KB5003", "rejected"}};
// The upgrade installs Other.Tool 6.0 and the reboot step reports it as current, so w-2 drops out
// while p-5050, cat-2 and KB5003 remain.
const Statuses kAfterUpgradeAndReboot = {{"p-5050", "manual"}, {"cat-2", "rejected"}, {"KB5003", "rejected"}};

// The libraryPatchId string and the signature id must match the numbers SdkScenario uses for the
// same patch. For example, p-4021 pairs with library id 4021 and signature 100.
Json OpswatPatch(const std::string& uid, int libraryId, int signature, const std::string& title, const std::string& version) {
  return {{"uid", uid},          {"libraryName", "opswat"},  {"patchType", "Patch"},
          {"impact", "Critical"}, {"version", version},       {"releaseDate", "2025-11-01"},
          {"libraryPatchId", std::to_string(libraryId)},      {"title", title},
          {"signatures", Json::array({{{"id", signature}, {"backgroundPatching", false}}})}};
}

// The uid must match a definition key in WriteCatalog ("cat-1", "cat-2"). The download and apply
// logs name the x64 patch "Vendor Tool (X64)".
Json CatalogPatch(const std::string& uid, const std::string& title) {
  return {{"libraryName", "CATALOG"}, {"uid", uid},        {"patchType", "installer"}, {"version", "2.0"},
          {"impact", "critical"},     {"title", title},   {"releaseDate", "2025-11-01"}, {"architecture", "x64"}};
}

// The product's libraryProductId is the winget package id (Vendor.App, Other.Tool) that
// WingetScenario lists.
Json WingetPatch(const std::string& uid, const std::string& version, const std::string& title) {
  return {{"libraryName", "winget"}, {"uid", uid},  {"patchType", "patch"}, {"version", version},
          {"impact", "critical"},    {"title", title}, {"releaseDate", "2025-11-01"}};
}

// libraryProductId is set only when non-empty, so the OPSWAT products and Teams carry none.
Json Product(const std::string& uid, const std::string& vendor, const std::string& name, const std::string& libraryId,
             Json rules, Json patches) {
  Json product = {{"productUid", uid}, {"vendorName", vendor}, {"productName", name}, {"rules", std::move(rules)},
                  {"patches", std::move(patches)}};
  if (!libraryId.empty()) product["libraryProductId"] = libraryId;
  return product;
}

// Teams lists no patches of its own. The two KeltoWPM patches, both on product "Teams", come out
// approved for Critical KB5001 and rejected for Moderate KB5003 in kMorningScan.
std::string DayPolicy() {
  const Json products = Json::array({
      Product("prod-tool", "Vendor", "Tool", "", Rules("auto", "auto", "install"),
              Json::array({OpswatPatch("p-4021", 4021, 100, "Tool 2.0", "2.0")})),
      Product("prod-office", "Microsoft", "Microsoft 365 Apps", "", Rules("auto", "auto", "install"),
              Json::array({OpswatPatch("p-365", 3650, 400, "Microsoft 365 Apps for enterprise", kOfficeTarget)})),
      Product("prod-editor", "Vendor", "Editor", "", Rules("manual", "manual", "install"),
              Json::array({OpswatPatch("p-5050", 5050, 200, "Editor 3.1", "3.1")})),
      Product("prod-cat-tool", "Vendor", "Catalog Tool", "Kelto.Vendor.Catalog Tool", Rules("auto", "auto", "install"),
              Json::array({CatalogPatch("cat-1", "Vendor Tool")})),
      Product("prod-cat-viewer", "Vendor", "Catalog Viewer", "Kelto.Vendor.Catalog Viewer",
              Rules("auto", "auto", "ignore"), Json::array({CatalogPatch("cat-2", "Vendor Viewer")})),
      Product("prod-app", "Vendor", "Vendor App", "Vendor.App", Rules("auto", "auto", "install"),
              Json::array({WingetPatch("w-1", "2.0", "Vendor App 2.0")})),
      Product("prod-other", "Other", "Other Tool", "Other.Tool", Rules("manual", "manual", "install"),
              Json::array({WingetPatch("w-2", "6.0", "Other Tool 6.0")})),
      Product("prod-teams", "Microsoft", "Microsoft Teams", "", Rules("auto", "reject", "install"), Json::array()),
  });
  // The policy is written as text by WriteFile, and the scan steps read it through -p or as the
  // agent's policy file.
  return Json{{"products", products}}.dump();
}

// The OPSWAT SDK's answers: every product detected, each patch current or not.
Json SdkScenario(const std::string& toolUrl, bool toolAndOfficeCurrent) {
  // One hash serves all three patches, because every fetch below writes the same installer
  // content.
  const auto sha = sha256_validator::StringSha256(kOpswatInstaller, "");
  struct SdkPatch {
    int libraryId, signature;
    const char* title;
    bool current;
  };
  // The Editor is never current, so manual p-5050 stays in every scan. The tool and Office become
  // current only when the scenario is rewritten with true after the installs.
  const SdkPatch patches[] = {{4021, 100, "Tool 2.0", toolAndOfficeCurrent},
                              {3650, 400, "Microsoft 365 Apps for enterprise", toolAndOfficeCurrent},
                              {5050, 200, "Editor 3.1", false}};
  Json rules = Json::array();
  for (const auto& patch : patches) {
    // Only patch 4021 gets a URL, and it is the URL the cache node will serve.
    Json information = {{"patch_id", patch.libraryId}, {"expected_sha256", Json::array({sha})}};
    if (patch.libraryId == 4021) information["url"] = toolUrl;
    // Two answers share one method and are told apart by the download field. Value 2 returns the
    // expected hash (plus the URL for 4021), and value 1 writes setup.exe with the installer
    // content and reports its hash.
    rules.push_back({{"match", {{"method", 50300}, {"signature", patch.signature}, {"download", 2}}},
                     {"answer", {{"result", information}}}});
    rules.push_back({{"match", {{"method", 50300}, {"signature", patch.signature}, {"download", 1}}},
                     {"write_file", {{"name", "setup.exe"}, {"content", kOpswatInstaller}}},
                     {"answer", {{"result", {{"expected_sha256", Json::array({sha})}, {"sha256", sha}}}}}});
    rules.push_back({{"match", {{"method", 109}, {"signature", patch.signature}}},
                     {"answer", {{"result", {{"detected_product", {{"sig_name", patch.title}}}}}}}});
    rules.push_back({{"match", {{"method", 50500}, {"signature", patch.signature}}},
                     {"answer", {{"result", {{"is_current", patch.current}}}}}});
    rules.push_back({{"match", {{"method", 50301}, {"patch_id", patch.libraryId}}},
                     {"answer", {{"result", {{"require_restart", 0}, {"patch_id", patch.libraryId}}}}}});
  }
  // This rule matches on the method alone and answers any patch with version 1.0.
  rules.push_back({{"match", {{"method", 100}}}, {"answer", {{"result", {{"version", "1.0"}}}}}});
  return {{"rules", rules}};
}

// An empty available version is what later scenarios give a product that is already up to date.
Json WingetProduct(const char* id, const char* installed, const char* available) {
  return {{"id", id}, {"installedVersion", installed}, {"availableVersion", available}, {"arch", "x64"}, {"scope", "machine"}};
}

// Upgrade always answers with Other.Tool and Free.Editor, whichever products are listed. These are
// exactly the two the upgrade step expects as installed.
Json WingetScenario(const Json& products) {
  return {{"settings", {{"response", Json::object()}}},
          {"list", {{"response", {{"products", products}}}}},
          {"install", {{"response", {{"installed", true}}}}},
          {"upgrade", {{"response", {{"products", Json::array({{{"id", "Other.Tool"}}, {{"id", "Free.Editor"}}})}}}}}};
}

// Every WPM patch arrives as approved and needs no reboot, so only the policy separates KB5001
// from KB5003.
Json WpmPatch(const char* id, const char* severity) {
  return {{"identifier", id}, {"product", "Teams"}, {"name", std::string("Teams update ") + id},
          {"severity", severity}, {"status", "approved"}, {"rebootExpectation", "NEVER"}};
}

// Apply reports only KB5001 as installed, which matches kApplied for the KeltoWPM engine.
Json WpmScenario(const Json& patches) {
  const Json report = {{"patch_scan_report", {{"patch_list", patches}}}};
  return {{"scan", {{"document", report}}}, {"apply", {{"statuses", {{"KB5001", "installed"}}}}}};
}

// This builds a key=value definition with an empty hosted_url. The hash is taken over the given
// content, so cat-2's definition expects "MZ viewer", which the vendor server has no route for;
// cat-2 is rejected and never fetched.
std::string CatalogDefinition(const std::string& detect, const std::string& url, const std::string& installer,
                              const std::string& name) {
  return "detect=" + detect + "\napply=10\ninstaller_url=" + url + "\nhosted_url=\ninstaller_sha256=" +
         sha256_validator::StringSha256(installer, "") + "\ninstaller_name=" + name + "\n";
}

// The statuses of a report's entries by patch id.
Statuses StatusesOf(const Json& report) {
  // A report without data gives an empty map, non-object entries are skipped, and a repeated id
  // keeps its last status.
  Statuses statuses;
  for (const auto& entry : report.value("data", Json::array())) {
    // Patches by their identifier, upgraded products by theirs.
    if (entry.is_object()) statuses[entry.value("identifier", entry.value("productId", ""))] = entry.value("status", "");
  }
  return statuses;
}

// One line of what a result says: per report object its entries, counters or products and its
// error.
std::string Summary(const Json& result) {
  // Summary builds one row of the printed day table. For example, a scan with two patches gives
  // "patch_scan_report: KB5001=approved KB5003=rejected; ".
  std::ostringstream text;
  for (const auto& [name, report] : result.items()) {
    // The list command's result holds products per library, each with outdated and updated arrays.
    if (name == "products") {
      for (const auto& library : report) {
        text << library.value("libraryName", "") << " outdated " << library.value("outdated", Json()).dump()
             << " updated " << library.value("updated", Json()).dump() << "; ";
      }
    }
    if (name == "error") text << "error " << report.dump() << "; ";
    // Non-object members such as monTime are skipped here, and the error member was already
    // printed above.
    if (!report.is_object() || name == "error") continue;
    text << name << ":";
    const auto data = report.value("data", Json());
    if (data.is_array()) {
      const auto statuses = StatusesOf(report);
      // If data holds no object entries, the row gives its size instead of statuses.
      if (statuses.empty()) text << " " << data.size() << " entries";
      for (const auto& [id, status] : statuses) text << " " << id << "=" << status;
    } else if (data.is_object()) {
      for (const auto& [counter, value] : data.items()) text << " " << counter << "=" << value.dump();
    }
    if (report.contains("error")) text << " error " << report["error"].dump();
    text << "; ";
  }
  // Only the count of distress signals goes into the row, not their contents.
  const auto signals = result.value("distress_signals", Json());
  if (signals.is_array()) text << "distress_signals: " << signals.size();
  return text.str();
}

class EndpointDayE2ETest : public HalvoFixture {
 protected:
  void SetUp() override {
    HalvoFixture::SetUp();
    // The agent's registry: its install folder in Windows form (the fixture's), its server and
    // engine settings.
    SetServerValue("Host", "rmm.example.test");
    // This is the same key catalog::WriteCatalog is given, so the binary can open the archive it
    // writes.
    SetAgentValue("CatalogArchiveKey", catalog::kTestArchiveKey);
    SetAgentValue("3PPCustomOffice365Handling", "custom");
    // The stand-in's client returns once its update has ended. Click-to-Run stand-ins of other
    // tests may run on the machine meanwhile and the updater counts the processes by name, so the
    // day gives it no time to wait for them.
    SetAgentValue("3PPCustomOffice365Timeout", "0");
    // Office starts at kOfficeInstalled with updates enabled, and its last detection time is set.
    registry_[test::kC2RUpdates]["UpdateDetectionLastRunTime"] = Json::parse(test::C2RTime(1'760'000'000));
    registry_[test::kC2RInventory]["OfficePackageVersion"] = kOfficeInstalled;
    registry_[test::kC2RConfiguration]["UpdatesEnabled"] = "True";
    // The bundle holds the test CA that signed the vendor's certificate. The cache node is
    // self-signed instead and is trusted through the SPKI pin in its node list.
    test::WritePem(agentInstall_ / "curl-ca-bundle.crt", pki_.ca.certPem);

    // The servers: the vendor's HTTPS server (trusted through the agent's CA bundle) and a
    // cache node that holds the OPSWAT installer only.
    vendor_.SetRoute(kOpswatInstallerPath, ScriptedResponse::Ok(kOpswatInstaller));
    vendor_.SetRoute(kCatalogInstallerPath, ScriptedResponse::Ok(kCatalogInstaller));
    // The node takes a free loopback address with port 8443, and the assertion stops setup if none
    // is free.
    node_ = test::StartOnRandomLoopbackAddress(TestHttpServer::Options::Https(nodeIdentity_, "", 8443));
    ASSERT_NE(node_, nullptr) << "no loopback address free for port 8443";
    // The node reads the wanted URL from the "url" header and serves only the OPSWAT installer's
    // URL, answering 404 to anything else. That is why the catalog fetch is asked of the node
    // first and then of the vendor.
    node_->SetInterceptor([url = vendor_.Url(kOpswatInstallerPath)](const RecordedRequest& request) {
      return request.Header("url").value_or("") == url ? ScriptedResponse::Ok(kOpswatInstaller)
                                                      : ScriptedResponse::Status(404, "File Unknown");
    });

    // Every engine's outside component at its place.
    sdkData_ = InstallOpswatSdk(drive_) / "data";
    // With false, the tool and Office are outdated, so the morning scan approves p-4021 and p-365.
    WriteFile(sdkData_ / "standin-scenario.json", SdkScenario(vendor_.Url(kOpswatInstallerPath), false).dump());
    InstallPowerShell(drive_);
    // cat-1 starts with detect "7". The reboot step rewrites it as "5", after which cat-1 leaves
    // the scan.
    WriteCatalog("7");
    winget_ = std::make_unique<test::WingetStandinFolder>(agentInstall_, HALVO_WINGET_STANDIN_PATH);
    winget_->WriteScenario(WingetScenario(Json::array({WingetProduct("Vendor.App", "1.0", "2.0"),
                                                       WingetProduct("Other.Tool", "5.0", "6.0")})));
    // The returned folder is where KeltoWpmRuns later reads which modes the tool ran in.
    wpmFolder_ = InstallKeltoWpm(agentInstall_, WpmScenario(Json::array({WpmPatch("KB5001", "Critical"),
                                                                         WpmPatch("KB5003", "Moderate")})));
    clickToRun_ = std::make_unique<ClickToRunStandin>(
        drive_, Json{{"outcome", "installed"}, {"workerSeconds", 0}, {"clientWaitsForUpdate", true}});

    // The agent's policy files and its lock.
    const auto policyFolder = drive_ / "ProgramData/KeltoRMMAgent/policy";
    WriteFile(policyFolder / "policyagent.config.softwarePatchManagement.json",
              R"({"updateSchedule": {"forceTerminateProducts": false}, "engines": {"winget": {"updateIfCurrentVersionUnknown": false}},
                  "ringSettings": {"enabled": false}})");
    policy_ = WriteFile(policyFolder / "policyagent.softwarePatchManagement.json", DayPolicy());
    // Critical security updates are approved and unassigned ones are manual. os-scan receives this
    // file through -c.
    osConfig_ = WriteFile(policyFolder / "policyagent.osPatchManagement.json",
                          R"({"config": {"controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "approved",
                              "securityUpdateUnassigned": "manual"}}, "patchOverrideList": []}})");
    agent_ = StartAgent();
  }

  void TearDown() override {
    // Teardown releases in the reverse order of setup, stopping the agent first and the servers
    // last, before the fixture's own TearDown.
    agent_.reset();
    clickToRun_.reset();
    node_.reset();
    vendor_.Stop();
    HalvoFixture::TearDown();
  }

  // The catalog with its two installers; cat-1's detection answer as given.
  void WriteCatalog(const std::string& toolDetect) {
    // Each call rewrites the whole catalog with both definitions under the same archive key as the
    // registry value.
    catalog::WriteCatalog(
        drive_ / "ProgramData/KeltoRMMAgent",
        {.script = ReadText(fs::path(HALVO_CATALOG_STANDIN_DIR) / "kelto-catalog.ps1"),
         .definitions = {{"cat-1", CatalogDefinition(toolDetect, vendor_.Url(kCatalogInstallerPath), kCatalogInstaller, "tool.exe")},
                         {"cat-2", CatalogDefinition("7", vendor_.Url("/catalog/viewer.exe"), "MZ viewer", "viewer.exe")}}},
        catalog::kTestArchiveKey);
  }

  Rows PendingReboot(const HalvoRun& run) const {
    // Rows are sorted by uid, so comparisons do not depend on insertion order.
    return QueryRows(run.patchingDb, "SELECT patch_uid FROM patch_pending_reboot ORDER BY patch_uid");
  }
  static Rows CacheRows(const HalvoRun& run) {
    // Rows are sorted by patch_id, which places cat-1 before p-4021 in the expected rows.
    return QueryRows(run.preDownloadCacheDb, "SELECT filename, patch_id FROM TPP_CACHE ORDER BY patch_id");
  }
  // Requests at the cache node and the vendor server so far.
  std::pair<std::size_t, std::size_t> Transfers() const { return {node_->Requests().size(), vendor_.Requests().size()}; }

  // The vendor's certificate comes from this test PKI, whose CA goes into the agent's bundle.
  test::TestPki pki_ = test::TestPki::Make();
  TestHttpServer vendor_{TestHttpServer::Options::Https(pki_.server)};
  // The node's certificate is self-signed, and its SPKI hash is the pin stored with the node list.
  test::PemIdentity nodeIdentity_ = test::MakeSelfSignedCertificate("cache node");
  std::unique_ptr<TestHttpServer> node_;
  fs::path sdkData_;
  fs::path wpmFolder_;
  fs::path policy_;
  fs::path osConfig_;
  std::unique_ptr<test::WingetStandinFolder> winget_;
  std::unique_ptr<ClickToRunStandin> clickToRun_;
  std::unique_ptr<AgentStandin> agent_;
  // The patching service the agent names for fetches that may fall back to hosted copies.
  standins::CookieServiceStandin patchingService_;
};

// One step of the day: what changes on the machine before it, the agent's command, and what the
// agent relies on afterwards.
struct DayStep {
  // what names the step in traces, log dumps and the printed table.
  const char* what;
  // before runs ahead of the command and changes the machine as the day would.
  std::function<void()> before;
  std::vector<std::string> arguments;
  // check runs only when the command exited 0 with a result file.
  std::function<void(const HalvoRun&)> check;
};

TEST_F(EndpointDayE2ETest, TheAgentsDayRunsEveryCommandThroughEveryEngine) {
  // The agent stamps every run with its monitoring time.
  const auto with = [&](std::vector<std::string> arguments) {
    // --mon-time goes after the command's own arguments.
    arguments.insert(arguments.end(), {"--mon-time", kMonTime});
    return arguments;
  };
  // Fetching runs name the patching service, as an agent with patch hosting does.
  const auto hosting = [&](std::vector<std::string> arguments) {
    // Fetching steps add the patching service endpoint and patch hosting, then go through with for
    // --mon-time.
    arguments.insert(arguments.end(), {"--endpoint", patchingService_.Endpoint(), "--enable-patch-hosting"});
    return with(std::move(arguments));
  };
  // A missing report yields an empty object, so a check fails on comparison instead of throwing.
  const auto report = [](const HalvoRun& run, const char* name) { return run.result->value(name, Json::object()); };
  const auto nothingCached = Json{{"deleted", 0}, {"failed", 0}, {"succeeded", 0}};
  // The download step's check sets this and later steps read it. It stays {0,0} if that check
  // stops at an ASSERT first.
  std::pair<std::size_t, std::size_t> afterDownload{};

  const std::vector<DayStep> day = {
      {"list", [] {}, with({"list", "--enable-winget"}),
       [&](const HalvoRun& run) {
         const auto products = run.result->value("products", Json::array());
         // Only winget is enabled for list, so exactly one library entry is expected.
         ASSERT_EQ(products.size(), 1u) << run.resultText;
         EXPECT_EQ(products[0].value("libraryName", ""), "winget");
         auto outdated = products[0].value("outdated", std::vector<std::string>{});
         // The outdated ids are sorted, so the comparison does not depend on winget's order.
         std::sort(outdated.begin(), outdated.end());
         EXPECT_EQ(outdated, (std::vector<std::string>{"Other.Tool", "Vendor.App"})) << run.resultText;
       }},
      {"scan -p", [] {}, with({"scan", "-p", policy_.string(), "--enable-winget", "--enable-keltowpm"}),
       [&](const HalvoRun& run) {
         EXPECT_EQ(StatusesOf(report(run, "patch_scan_report")), kMorningScan) << run.resultText;
         EXPECT_FALSE(report(run, "patch_scan_report").contains("error")) << run.resultText;
         // A scan with -p fetches nothing from either server.
         EXPECT_EQ(Transfers(), std::make_pair(std::size_t{0}, std::size_t{0}));
       }},
      {"scan",
       // The agent lists its cache node once the database exists.
       [&] {
         // The node list is stored in the database earlier runs created, pinned to the node's
         // certificate. Without it, no later fetch could go through the node.
         StoreCacheNodeList(dataRoot_ / "storage/keltormm_halvo_patching.db3",
                            OneCacheNodeList(node_->Address(), 1, test::SpkiSha256Base64(nodeIdentity_.certPem)));
       },
       with({"scan", "--enable-winget", "--enable-keltowpm"}),
       [&](const HalvoRun& run) {
         EXPECT_EQ(StatusesOf(report(run, "patch_scan_report")), kMorningScan) << run.resultText;
         EXPECT_NE(run.log.find("Found 1 cachenodes"), std::string::npos);
         // The plain scan also carries a download report, and its counters are all zero because
         // nothing is fetched.
         EXPECT_EQ(report(run, "patch_download_report").value("data", Json()), nothingCached);
       }},
      {"download", [] {}, hosting({"download"}),
       [&](const HalvoRun& run) {
         // The two successes are p-4021 and cat-1, the approved patches with installers on these
         // servers.
         EXPECT_EQ(report(run, "patch_download_report"),
                   (Json{{"data", {{"deleted", 0}, {"failed", 0}, {"succeeded", 2}}}}))
             << run.resultText;
         // OPSWAT's installer from the node; the catalog's, which the node lacks, from the
         // vendor over HTTPS.
         const auto nodeAsked = node_->Requests();
         // The node is asked for both installers, OPSWAT's first. Only the catalog's 404 sends a
         // request on to the vendor.
         ASSERT_EQ(nodeAsked.size(), 2u) << run.log;
         EXPECT_EQ(nodeAsked[0].Header("url").value_or(""), vendor_.Url(kOpswatInstallerPath));
         EXPECT_EQ(nodeAsked[1].Header("url").value_or(""), vendor_.Url(kCatalogInstallerPath));
         const auto vendorAsked = vendor_.Requests();
         ASSERT_EQ(vendorAsked.size(), 1u) << run.log;
         EXPECT_EQ(vendorAsked[0].target, kCatalogInstallerPath);
         EXPECT_EQ(CacheRows(run), (Rows{{"tool.exe", "cat-1"}, {"tool-setup.exe", "p-4021"}}));
         // Nothing fell back to a hosted copy: the patching service is not called.
         EXPECT_NE(run.log.find("Skipping cookie usage report: no failures recorded."), std::string::npos);
         EXPECT_TRUE(patchingService_.Calls().empty());
         // This snapshot is what every later step's transfers must equal.
         afterDownload = Transfers();
       }},
      {"scan --download-files", [] {}, hosting({"scan", "--download-files", "--enable-winget", "--enable-keltowpm"}),
       [&](const HalvoRun& run) {
         EXPECT_EQ(StatusesOf(report(run, "patch_scan_report")), kMorningScan) << run.resultText;
         EXPECT_EQ(report(run, "patch_download_report").value("data", Json()), nothingCached) << run.resultText;
         // Both installers are found in the cache, so the counters stay zero and no request is
         // made.
         EXPECT_NE(run.log.find("[Download|p-4021|Tool 2.0, prod:100] patch already in the pre-download cache"),
                   std::string::npos);
         EXPECT_NE(run.log.find("[Download|cat-1|Vendor Tool (X64)] patch already in the pre-download cache"),
                   std::string::npos);
         EXPECT_EQ(Transfers(), afterDownload);
       }},
      {"apply", [] {}, hosting({"apply", "--enable-winget", "--enable-keltowpm"}),
       [&](const HalvoRun& run) {
         EXPECT_EQ(StatusesOf(report(run, "patch_apply_report")), kApplied) << run.resultText;
         EXPECT_FALSE(report(run, "patch_apply_report").contains("error")) << run.resultText;
         // These log lines show that the OPSWAT patch, the catalog patch and Office each took
         // their own path to install.
         EXPECT_NE(run.log.find("successfully installed file from pre-download cache"), std::string::npos);
         EXPECT_NE(run.log.find("Using pre-downloaded patch from cache for patch Vendor Tool (X64)"), std::string::npos);
         EXPECT_NE(run.log.find("Office365 was successfully patched, no restart needed!"), std::string::npos);
         EXPECT_EQ(Transfers(), afterDownload) << "apply takes the downloaded installers";
         EXPECT_TRUE(patchingService_.Calls().empty());
         // Installed patches leave the pre-download cache.
         EXPECT_TRUE(CacheRows(run).empty()) << "the cache lets go of installed patches";
         // Of the installed patches, only cat-1 waits for a reboot.
         EXPECT_EQ(PendingReboot(run), (Rows{{"cat-1"}}));
         // What the installs left on the machine.
         AdoptRegistryFile();
         EXPECT_EQ(registry_[test::kC2RInventory].value("OfficePackageVersion", ""), kOfficeTarget);
         EXPECT_EQ(clickToRun_->ClientCalls().size(), 1u);
         const auto wingetAsked = winget_->Requests();
         // Exactly one winget install is expected, because only w-1 is approved.
         EXPECT_EQ(std::count_if(wingetAsked.begin(), wingetAsked.end(),
                                 [](const std::string& request) { return request.find(R"("command":"install")") != std::string::npos; }),
                   1);
         std::vector<std::string> modes;
         // Exactly one KeltoWPM apply run is expected.
         for (const auto& tool : KeltoWpmRuns(wpmFolder_)) modes.push_back(tool["mode"]);
         EXPECT_EQ(std::count(modes.begin(), modes.end(), "apply"), 1);
       }},
      {"scan after the installs",
       // The products report their new versions; the catalog tool finishes at the reboot.
       [&] {
         // The tool and Office now report current, Vendor.App has no update, and Free.Editor
         // appears with one. KeltoWPM now lists only KB5003.
         WriteFile(sdkData_ / "standin-scenario.json", SdkScenario(vendor_.Url(kOpswatInstallerPath), true).dump());
         winget_->WriteScenario(WingetScenario(Json::array({WingetProduct("Vendor.App", "2.0", ""),
                                                            WingetProduct("Other.Tool", "5.0", "6.0"),
                                                            WingetProduct("Free.Editor", "1.0", "1.1")})));
         InstallKeltoWpm(agentInstall_, WpmScenario(Json::array({WpmPatch("KB5003", "Moderate")})));
       },
       with({"scan", "--enable-winget", "--enable-keltowpm"}),
       [&](const HalvoRun& run) {
         // Free.Editor is not in the policy, so it has no status. cat-1 is left out while its
         // reboot is pending.
         EXPECT_EQ(StatusesOf(report(run, "patch_scan_report")), kAfterInstalls) << run.resultText;
         EXPECT_NE(run.log.find("due to pending reboot"), std::string::npos);
         EXPECT_EQ(PendingReboot(run), (Rows{{"cat-1"}}));
       }},
      {"upgrade", [] {}, with({"upgrade", "--enable-winget"}),
       [&](const HalvoRun& run) {
         EXPECT_EQ(report(run, "patch_upgrade_report"),
                   Json::parse(R"({"data": [{"productId": "Free.Editor", "status": "installed"},
                                            {"productId": "Other.Tool", "status": "installed"}]})"))
             << run.resultText;
         const auto wingetAsked = winget_->Requests();
         ASSERT_FALSE(wingetAsked.empty());
         EXPECT_NE(wingetAsked.back().find(R"("command":"upgrade")"), std::string::npos);
       }},
      {"os-scan", [] {}, with({"os-scan", "-c", osConfig_.string()}),
       [&](const HalvoRun& run) {
         EXPECT_EQ(report(run, "os_patch_scan_report"), (Json{{"data", Json::array()}, {"error", kNoOsSource}}));
         // os-scan stores the -c configuration as one row.
         EXPECT_EQ(QueryRows(run.patchingDb, "SELECT count(*) FROM OS_PATCHING_CONFIG"), (Rows{{"1"}}));
       }},
      {"os-apply", [] {}, with({"os-apply"}),
       [&](const HalvoRun& run) {
         // os-apply carries the scan report as well as its own, and both give the no-source error.
         EXPECT_EQ(report(run, "os_patch_scan_report"), (Json{{"data", Json::array()}, {"error", kNoOsSource}}));
         EXPECT_EQ(report(run, "os_patch_apply_report").value("error", Json()), kNoOsSource) << run.resultText;
       }},
      {"scan after a reboot",
       [&] {
         // The reboot clears the pending list, and detect "5" drops cat-1. Winget now reports the
         // upgraded versions with no updates.
         SimulateReboot();
         WriteCatalog("5");
         winget_->WriteScenario(WingetScenario(Json::array({WingetProduct("Vendor.App", "2.0", ""),
                                                            WingetProduct("Other.Tool", "6.0", ""),
                                                            WingetProduct("Free.Editor", "1.1", "")})));
       },
       with({"scan", "--enable-winget", "--enable-keltowpm"}),
       [&](const HalvoRun& run) {
         EXPECT_NE(run.log.find("First run after reboot, cleannig patches pending reboot..."), std::string::npos);
         EXPECT_TRUE(PendingReboot(run).empty());
         EXPECT_EQ(StatusesOf(report(run, "patch_scan_report")), kAfterUpgradeAndReboot) << run.resultText;
         // Nothing after the download step fetched any file.
         EXPECT_EQ(Transfers(), afterDownload);
       }},
  };

  std::ostringstream table;
  for (const auto& step : day) {
    SCOPED_TRACE(step.what);
    step.before();
    // Logs and results are cleared before each run, so run.log and run.result come from this
    // command only.
    fs::remove_all(dataRoot_ / "logs");
    fs::remove_all(dataRoot_ / "jsonoutput");
    // Recording whether failures existed before the run lets the log be dumped only for the step
    // that first fails.
    const bool failedBefore = HasFailure();
    const auto run = Run(step.arguments);
    table << step.what << " | exit " << run.exitCode << " | "
          << (run.result ? Summary(*run.result) : std::string("no result")) << "\n";
    // Each command exits 0 with its result file, or the day ends there.
    const bool answered = !run.timedOut && run.exitCode == 0 && run.result.has_value();
    EXPECT_TRUE(answered) << "timed out: " << run.timedOut << ", exit code " << run.exitCode << "\n"
                          << run.err << run.log;
    // Later steps depend on the state this one leaves, so the day stops at the first command that
    // did not answer.
    if (!answered) break;
    EXPECT_EQ(run.result->value("monTime", Json()).dump(), kMonTime);
    EXPECT_EQ(run.log.find("Agent has gone offline"), std::string::npos);
    step.check(run);
    // The whole log is attached only when this step's check added the first failure.
    if (!failedBefore && HasFailure()) ADD_FAILURE() << step.what << " log:\n" << run.log;
  }
  // The table prints even when a step failed, showing each step's exit code and summary up to the
  // break.
  std::cout << "The day as the agent saw it:\n" << table.str();
}

}  // namespace
}  // namespace halvo::e2e
