// The catalog engine in the real binary: archives generated with the real encryption, the
// PowerShell stand-in at the mapped system path, the test catalog script, a loopback vendor
// server and, for hosted copies, the patching-service server.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.h"
#include "common/utility/sha256_validator.h"
#include "common/utility/work_names.h"
#include "cookie_service_standin.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"
#include "support/child_process.h"
#include "support/e2e_data.h"
#include "support/engine_standins.h"
#include "support/halvo_fixture.h"
#include "support/test_files.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = test::catalog_fixture;
using Json = nlohmann::json;
using standins::CookieAnswer;
using standins::CookieServiceStandin;
using test::ReadText;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::TestHttpServer;

const fs::path kStandins = HALVO_CATALOG_STANDIN_DIR;
const std::string kServedInstaller = "MZ catalog test installer";




// One product per catalog installer patch (x64, critical: approved automatically).
std::string CatalogPolicy(const std::vector<std::string>& ids = {"cat-1"}) {
  Json products = Json::array();
  for (const auto& id : ids) {
    const std::string suffix = id == "cat-1" ? "" : " " + id;
    Json patch{{"libraryName", "CATALOG"}, {"uid", id},           {"patchType", "installer"},
               {"version", "2.0"},         {"impact", "critical"}, {"title", "Vendor Tool" + suffix},
               {"releaseDate", "2024-06-01"}, {"architecture", "x64"}};
    products.push_back(Json{{"productUid", "prod-tool" + suffix},
                            {"vendorName", "Vendor"},
                            {"productName", "Tool" + suffix},
                            {"libraryProductId", "Kelto.Vendor.Tool" + suffix},
                            {"rules", {{"critical", "auto"}, {"recommended", "auto"}, {"install", "install"}}},
                            {"patches", Json::array({patch})}});
  }
  return Json{{"products", products}}.dump();
}

class CatalogE2ETest : public HalvoFixture {
 protected:
  void SetUp() override {
    HalvoFixture::SetUp();
    policy_ = WriteFile(root_ / "policy.json", CatalogPolicy());
    InstallPowerShell(drive_);
    SetAgentValue("CatalogArchiveKey", fixture::kTestArchiveKey);
    vendor_.SetRoute("/tool.exe", ScriptedResponse::Ok(kServedInstaller));
  }

  // The catalog below the agent's fixed data folder; the definition answers every operation.
  void WriteCatalog(const std::string& definition) { WriteDefinitions({{"cat-1", definition}}); }
  void WriteDefinitions(const std::vector<std::pair<std::string, std::string>>& definitions) {
    fixture::WriteCatalog(drive_ / "ProgramData/KeltoRMMAgent",
                          {.script = ReadText(kStandins / "kelto-catalog.ps1"), .definitions = definitions},
                          fixture::kTestArchiveKey);
  }
  std::string Definition(const std::string& detect, const std::string& apply, const std::string& vendorPath,
                         const std::string& hostedUrl = "", const std::string& installer = kServedInstaller) const {
    return "detect=" + detect + "\napply=" + apply + "\ninstaller_url=" + vendor_.Url(vendorPath) +
           "\nhosted_url=" + hostedUrl + "\ninstaller_sha256=" + sha256_validator::StringSha256(installer, "") +
           "\ninstaller_name=tool.exe\n";
  }
  fs::path PreDownloadCacheFolder() const { return dataRoot_ / "pre-download_cache/3pp"; }
  fs::path PatchesFolder() const { return drive_ / "ProgramData/KeltoRMMAgent/components/app-patching-catalog/content/patches"; }
  std::vector<std::string> WorkingFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(PatchesFolder())) return names;
    for (const auto& entry : fs::recursive_directory_iterator(PatchesFolder())) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path policy_;
  TestHttpServer vendor_{TestHttpServer::Options::Http()};
};

TEST_F(CatalogE2ETest, ScanDownloadAndApplyThroughTheCatalogScript) {
  WriteCatalog(Definition("7", "10", "/tool.exe"));
  const auto scan = Run({"scan", "--no-parent", "-p", policy_.string()});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  const auto scanned = EntryOf(scan.result->at("patch_scan_report"), "cat-1");
  ASSERT_FALSE(scanned.is_null()) << scan.resultText << scan.log;
  EXPECT_NE(scan.log.find("Detect script: exit code: [7]"), std::string::npos) << scan.log;

  const auto download = Run({"download", "--no-parent"});
  ASSERT_EQ(download.exitCode, 0) << download.log;
  EXPECT_NE(download.log.find("[Download|cat-1|Vendor Tool (X64)] patch successfully pre-downloaded"), std::string::npos)
      << download.log;
  EXPECT_EQ(download.result->at("patch_download_report").at("data"), (Json{{"deleted", 0}, {"failed", 0}, {"succeeded", 1}})) << download.resultText;
  EXPECT_EQ(vendor_.Requests().size(), 1u);

  const auto apply = Run({"apply", "--no-parent"});
  ASSERT_EQ(apply.exitCode, 0) << apply.log;
  const auto applied = EntryOf(apply.result->at("patch_apply_report"), "cat-1");
  ASSERT_FALSE(applied.is_null()) << apply.resultText;
  EXPECT_EQ(applied["status"], "installed") << applied.dump();
  EXPECT_EQ(applied["errorCodes"], Json::array()) << applied.dump();
  EXPECT_NE(apply.log.find("Using pre-downloaded patch from cache for patch Vendor Tool (X64)"), std::string::npos);
  EXPECT_NE(apply.resultText.find("cat-1"), std::string::npos);
  EXPECT_EQ(vendor_.Requests().size(), 1u) << "the apply took the pre-downloaded installer";
  // The script's exit code 10: installed, waiting for a reboot.
  EXPECT_EQ(QueryRows(apply.patchingDb, "SELECT patch_uid FROM patch_pending_reboot"),
            std::vector<std::vector<std::string>>{{"cat-1"}});
  EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());
}

// An Office 365 patch is left to the Office 365 updater under the custom deployment named in
// the agent's registry (the download stage skips it) and fetched like any other under KeltoPM.
TEST_F(CatalogE2ETest, Office365HandlingFromTheRegistryDecidesThePreDownload) {
  struct Row {
    const char* handling;
    bool skipped;
  };
  const Row rows[] = {{"Custom", true}, {"KeltoPM", false}};
  auto policy = Json::parse(CatalogPolicy());
  auto& patch = policy["products"][0]["patches"][0];
  patch["title"] = "Microsoft 365 Apps for enterprise";
  patch["patchType"] = "patch";
  WriteFile(policy_, policy.dump());
  WriteCatalog(Definition("6", "10", "/tool.exe"));
  const std::string skipLine =
      "Skipping pre-downloading[Download|cat-1|Microsoft 365 Apps for enterprise (X64)] as it is a custom office "
      "deployment";
  // The log keeps the earlier runs' lines: the skip lines are counted over all runs so far.
  const auto skipLines = [&](const std::string& log) {
    std::size_t count = 0;
    for (auto at = log.find(skipLine); at != std::string::npos; at = log.find(skipLine, at + 1)) ++count;
    return count;
  };
  std::size_t skipsSoFar = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.handling);
    SetAgentValue("3PPCustomOffice365Handling", row.handling);
    vendor_.ClearRequests();
    const auto scan = Run({"scan", "--no-parent", "-p", policy_.string()});
    ASSERT_EQ(scan.exitCode, 0) << scan.log;
    const auto download = Run({"download", "--no-parent"});
    ASSERT_EQ(download.exitCode, 0) << download.log;
    if (row.skipped) ++skipsSoFar;
    EXPECT_EQ(skipLines(download.log), skipsSoFar) << download.log;
    EXPECT_EQ(download.result->at("patch_download_report").at("data"),
              (Json{{"deleted", 0}, {"failed", 0}, {"succeeded", row.skipped ? 0 : 1}}))
        << download.resultText;
    EXPECT_EQ(vendor_.Requests().size(), row.skipped ? 0u : 1u);
  }
}

TEST_F(CatalogE2ETest, AFailedScriptApplyCarriesItsCodeAndText) {
  struct Row {
    const char* exitCode;
    const char* code;
    const char* message;
  };
  const Row rows[] = {
      {"21", "21", "Application running"},
      // An apply run that ends with 0 reported no outcome: a failure, but never 0 "Success".
      {"0", "51", "Apply script ended without an apply result"},
  };
  WriteCatalog(Definition("7", "9", "/tool.exe"));
  ASSERT_EQ(Run({"scan", "--no-parent", "-p", policy_.string()}).exitCode, 0);
  for (const auto& row : rows) {
    WriteCatalog(Definition("7", row.exitCode, "/tool.exe"));
    const auto apply = Run({"apply", "--no-parent"});
    const auto applied = EntryOf(apply.result->at("patch_apply_report"), "cat-1");
    ASSERT_FALSE(applied.is_null()) << apply.resultText << apply.log;
    EXPECT_EQ(applied["status"], "failed") << applied.dump();
    ASSERT_EQ(applied["errorCodes"].size(), 1u) << applied.dump();
    EXPECT_EQ(applied["errorCodes"][0]["code"], row.code) << applied.dump();
    EXPECT_EQ(applied["errorCodes"][0]["message"], row.message) << applied.dump();
    EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());
  }
}

// Under a file-size limit below the script's size its working copy cannot be written whole. A
// cut copy would run its first lines (here: leave a marker and end as "upgradable", which rules
// the installer out as not applicable); instead nothing runs, and the detect fails through its
// usual path: the patch is left out of the scan report and the error, naming the file and the
// system's reason, is logged.
TEST_F(CatalogE2ETest, AScriptThatCannotBeWrittenWholeIsNeverRun) {
  const auto marker = root_ / "script-started";
  std::string script = "#!/bin/sh\n: > '" + marker.string() + "'\n(exit 6)\n";
  // 4 MiB of comment lines: past the limit below, counted in 512- or 1024-byte blocks alike.
  const std::string comment = "# " + std::string(1021, '-') + "\n";
  for (int i = 0; i < 4096; ++i) script += comment;
  script += ReadText(kStandins / "kelto-catalog.ps1");
  fixture::WriteCatalog(drive_ / "ProgramData/KeltoRMMAgent",
                        {.script = script, .definitions = {{"cat-1", "detect=7\n"}}}, fixture::kTestArchiveKey);

  // Without the limit the same catalog answers: the whole script runs and finds an installable.
  const auto whole = Run({"scan", "--no-parent", "-p", policy_.string()});
  ASSERT_EQ(whole.exitCode, 0) << whole.log;
  ASSERT_TRUE(fs::exists(marker));
  ASSERT_NE(whole.log.find("Detect script: exit code: [7]"), std::string::npos) << whole.log;
  ASSERT_EQ(EntryOf(whole.result->at("patch_scan_report"), "cat-1").value("status", ""), "approved")
      << whole.resultText;

  fs::remove(marker);
  fs::remove_all(dataRoot_ / "logs");
  launcher_ = {"/bin/sh", "-c", "ulimit -f 2048 && exec \"$0\" \"$@\""};
  const auto cut = Run({"scan", "--no-parent"});
  ASSERT_EQ(cut.exitCode, 0) << cut.log;
  EXPECT_FALSE(fs::exists(marker)) << "the cut script ran";
  EXPECT_EQ(cut.log.find("Detect script"), std::string::npos) << cut.log;
  EXPECT_TRUE(EntryOf(cut.result->at("patch_scan_report"), "cat-1").is_null()) << cut.resultText;
  const std::string failed = "Failed to write to file ";
  const auto at = cut.log.find(failed);
  ASSERT_NE(at, std::string::npos) << cut.log;
  const auto file = cut.log.substr(at + failed.size(), cut.log.find(", error: ", at) - at - failed.size());
  EXPECT_EQ(fs::path(file).parent_path(), PatchesFolder());
  EXPECT_EQ(fs::path(file).extension(), ".ps1");
  EXPECT_NE(cut.log.find(failed + file + ", error: filesystem error: cannot write file: File too large [" + file +
                         "] File too large\n"),
            std::string::npos)
      << cut.log;
  EXPECT_NE(cut.log.find("Patch scan error: [cat-1] [1, \"Failed to write catalog working file [" + file +
                         "]: File too large\"]"),
            std::string::npos)
      << cut.log;
  EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());
}

TEST_F(CatalogE2ETest, WithoutAnArchiveKeyTheEngineDoesNotStart) {
  WriteCatalog(Definition("7", "9", "/tool.exe"));
  SetAgentValue("CatalogArchiveKey", "not-a-key");
  const auto scan = Run({"scan", "--no-parent", "-p", policy_.string()});
  EXPECT_NE(scan.log.find("Catalog archive key is not valid"), std::string::npos) << scan.log;
  EXPECT_NE(scan.resultText.find("Failed to initialize Catalog patch engine"), std::string::npos) << scan.resultText;
}

// A well-formed key that does not open the archives: the engine's failure says which archive
// the key does not open.
TEST_F(CatalogE2ETest, AKeyThatDoesNotOpenTheArchivesIsNamedInTheFailure) {
  WriteCatalog(Definition("7", "9", "/tool.exe"));
  SetAgentValue("CatalogArchiveKey", "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");
  const auto scan = Run({"scan", "--no-parent", "-p", policy_.string()});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  const auto archive =
      drive_ / "ProgramData/KeltoRMMAgent/components/app-patching-catalog/download_script/catalog_script.zip";
  const std::string text = "Failed to initialize Catalog patch engine: Catalog archive key does not open the archive " +
                           archive.string() + ": Could not open ZIP in memory.";
  EXPECT_NE(scan.resultText.find(Json(text).dump()), std::string::npos) << scan.resultText;
}

// A pre-download cache database that is not a database is moved aside to the first free damaged
// name and replaced; the download stores its installer in the fresh one. What an earlier run left
// under a damaged name, a file or a folder, stays as it was.
TEST_F(CatalogE2ETest, ADownloadWithAGarbageCacheDatabaseStoresTheInstallerInAFreshOne) {
  const auto storage = dataRoot_ / "storage";
  const auto database = storage / "pre-download-cache.db3";
  struct Row {
    const char* name;
    std::function<void()> before;
    const char* aside;
    std::function<void()> after;
  };
  const Row rows[] = {
      {"no earlier damaged file", [] {}, "pre-download-cache.db3.damaged", [] {}},
      {"an earlier damaged file", [&] { WriteFile(storage / "pre-download-cache.db3.damaged", "an older one"); },
       "pre-download-cache.db3.damaged.1",
       [&] { EXPECT_EQ(ReadText(storage / "pre-download-cache.db3.damaged"), "an older one"); }},
      {"a folder of the damaged name",
       [&] { WriteFile(storage / "pre-download-cache.db3.damaged" / "inside", "kept"); },
       "pre-download-cache.db3.damaged.1",
       [&] { EXPECT_EQ(ReadText(storage / "pre-download-cache.db3.damaged" / "inside"), "kept"); }},
  };
  WriteCatalog(Definition("7", "9", "/tool.exe"));
  ASSERT_EQ(Run({"scan", "--no-parent", "-p", policy_.string()}).exitCode, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& entry : fs::directory_iterator(storage)) {
      if (entry.path().filename().string().starts_with("pre-download-cache.db3")) fs::remove_all(entry.path());
    }
    fs::remove_all(PreDownloadCacheFolder());
    fs::remove_all(dataRoot_ / "logs");
    const std::string garbage(4096, '\x7f');
    WriteFile(database, garbage);
    row.before();

    const auto download = Run({"download", "--no-parent"});
    ASSERT_EQ(download.exitCode, 0) << download.log;
    const auto aside = storage / row.aside;
    EXPECT_NE(download.log.find("Pre-download cache DB [" + database.string() + "] is damaged ("), std::string::npos)
        << download.log;
    EXPECT_NE(download.log.find("it was moved to [" + aside.string() + "] and a new one is created"),
              std::string::npos)
        << download.log;
    EXPECT_EQ(download.result->at("patch_download_report").at("data"),
              (Json{{"deleted", 0}, {"failed", 0}, {"succeeded", 1}}))
        << download.resultText;
    EXPECT_EQ(QueryRows(download.preDownloadCacheDb, "SELECT filename, sha256, patch_id FROM TPP_CACHE"),
              (std::vector<std::vector<std::string>>{
                  {"tool.exe", sha256_validator::StringSha256(kServedInstaller, ""), "cat-1"}}));
    EXPECT_EQ(ReadText(PreDownloadCacheFolder() / "tool.exe"), kServedInstaller);
    EXPECT_TRUE(ReadText(aside) == garbage) << "the damaged file is kept as it was";
    row.after();
  }
}

TEST_F(CatalogE2ETest, AFailedVendorDownloadFallsBackToTheHostedCopyAndReportsCookieUsageOnce) {
  CookieServiceStandin cookies;
  cookies.ScriptCookies({CookieAnswer::Cookie("hosted=1", 3600, kTestDivisionId)});
  vendor_.SetRoute("/gone.exe", ScriptedResponse::Status(404));
  vendor_.SetRoute("/hosted/tool.exe", ScriptedResponse::Ok(kServedInstaller));
  WriteCatalog(Definition("7", "9", "/gone.exe", vendor_.Url("/hosted/tool.exe")));
  ASSERT_EQ(Run({"scan", "--no-parent", "-p", policy_.string()}).exitCode, 0);
  const auto download = Run({"download", "--no-parent", "--mon-time", "1700000042", "--endpoint", cookies.Endpoint(),
                             "--enable-patch-hosting"});
  ASSERT_EQ(download.exitCode, 0) << download.log;
  EXPECT_NE(download.log.find("Attempting hosted URL fallback | patch='Vendor Tool (X64)' downloader='DirectDownload'"),
            std::string::npos)
      << download.log;
  const auto requests = vendor_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/hosted/tool.exe");
  EXPECT_NE(requests[1].cookie.find("hosted=1"), std::string::npos) << requests[1].cookie;
  const auto reports = cookies.CallsOf(CookieServiceStandin::kReportCookieUsage);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(download.result->at("patch_download_report").at("data"), (Json{{"deleted", 0}, {"failed", 0}, {"succeeded", 1}})) << download.resultText;
}

// A huge installer URL from the script: up to the answer file's limit (8 MiB) it is read and cut
// in every log line that shows it; beyond, the answer is not read at all. Either way the patch's
// download fails and nothing is fetched.
TEST_F(CatalogE2ETest, AHugeInstallerUrlIsCutInTheLogAndTheRunEndsAsBefore) {
  struct Row {
    std::size_t urlBytes;
    const char* line;  // what the log shows of it
  } rows[] = {
      {5'000'000, " bytes left out)"},
      {20'000'000, "; it is larger than the limit of 8388608 bytes"},
  };
  const auto prefix = vendor_.Url("/tool.exe?pad=");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.urlBytes);
    const std::string url = prefix + std::string(row.urlBytes - prefix.size(), 'u');
    WriteCatalog("detect=7\napply=0\nurl_json=" +
                 Json{{"installer_url", url},
                      {"hosted_url", ""},
                      {"installer_sha256", sha256_validator::StringSha256(kServedInstaller, "")},
                      {"installer_name", "tool.exe"}}
                     .dump() +
                 "\n");
    ASSERT_EQ(Run({"scan", "--no-parent", "-p", policy_.string()}).exitCode, 0);
    fs::remove_all(dataRoot_ / "logs");

    const auto download = Run({"download", "--no-parent"});
    ASSERT_EQ(download.exitCode, 0) << download.log.substr(0, 5000);
    EXPECT_EQ(download.result->at("patch_download_report").at("data"),
              (Json{{"deleted", 0}, {"failed", 1}, {"succeeded", 0}}))
        << download.resultText.substr(0, 5000);
    EXPECT_TRUE(vendor_.Requests().empty());
    EXPECT_LT(download.log.size(), 5'000'000u);
    EXPECT_LE(LongestLine(download.log), 1'000'000u + 200);
    EXPECT_NE(download.log.find(row.line), std::string::npos);
  }
}

// Every file below the test's root that is new or changed since the given snapshot.
std::map<fs::path, fs::file_time_type> FileTimes(const fs::path& root) {
  std::map<fs::path, fs::file_time_type> times;
  for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
    if (entry.is_regular_file() && !entry.is_symlink()) times[entry.path()] = entry.last_write_time();
  }
  return times;
}
std::vector<fs::path> WrittenSince(const fs::path& root, const std::map<fs::path, fs::file_time_type>& before) {
  std::vector<fs::path> written;
  for (const auto& [path, time] : FileTimes(root)) {
    const auto earlier = before.find(path);
    if (earlier == before.end() || earlier->second != time) written.push_back(path);
  }
  return written;
}

// Installer URLs that libcurl takes with their credentials, whatever their slashes, and proxy
// host fields holding credentials libcurl would use: no file the run wrote holds a password.
TEST_F(CatalogE2ETest, NoFileARunWritesHoldsTheCredentialsOfAnInstallerUrlOrTheProxyHost) {
  const std::string authority = "127.0.0.1:" + std::to_string(vendor_.Port());
  struct Row {
    std::string installerUrl;
    std::string proxyHost;
    std::vector<std::string> secrets;
  } rows[] = {
      {"http:/usr:UrlPw1@" + authority + "/tool.exe", "http://hu:HostPw1#x@127.0.0.1", {"UrlPw1", "HostPw1"}},
      {"http:///usr:UrlPw2@" + authority + "/tool.exe", "http://hu:Host?Pw2@127.0.0.1", {"UrlPw2", "Host?Pw2"}},
      {"usr:UrlPw3@" + authority + "/tool.exe", "//hu:Host/Pw3@127.0.0.1", {"UrlPw3", "Host/Pw3"}},
      {"http://usr:Url#Pw4@" + authority + "/tool.exe", "hu:HostPw4@127.0.0.1", {"Url#Pw4", "HostPw4"}},
      {"https://usr:Url?Pw5@" + authority + "/a.exe?mail=x@example.org", "hu:HostPw5%40127.0.0.1",
       {"Url?Pw5", "HostPw5"}},
  };
  const auto patchingDb = dataRoot_ / "storage" / "keltormm_halvo_patching.db3";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.installerUrl + " | " + row.proxyHost);
    WriteCatalog("detect=7\napply=0\ninstaller_url=" + row.installerUrl +
                 "\nhosted_url=\ninstaller_sha256=" + sha256_validator::StringSha256(kServedInstaller, "") +
                 "\ninstaller_name=tool.exe\n");
    ASSERT_EQ(Run({"scan", "--no-parent", "-p", policy_.string()}).exitCode, 0);
    QueryRows(patchingDb, "DELETE FROM PROXY_CONFIG");
    QueryRows(patchingDb, "INSERT INTO PROXY_CONFIG (host, port, username, password) VALUES ('" + row.proxyHost +
                              "', 3128, 'bob', 'hunter2')");
    const auto before = FileTimes(root_);

    const auto download = Run({"download", "--no-parent"});
    ASSERT_EQ(download.exitCode, 0) << download.log;
    // The run did log the URL and the proxy, masked.
    EXPECT_NE(download.log.find("***:***@127.0.0.1:" + std::to_string(vendor_.Port())), std::string::npos)
        << download.log;
    EXPECT_NE(download.log.find("Using proxy "), std::string::npos) << download.log;
    for (const auto& file : WrittenSince(root_, before)) {
      const auto text = ReadText(file);
      // The patching database is where the agent keeps the proxy's own password.
      if (!file.filename().string().starts_with(patchingDb.filename().string())) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << file;
      }
      for (const auto& secret : row.secrets) EXPECT_EQ(text.find(secret), std::string::npos) << file << ": " << secret;
    }
  }
}

// Every download during a scan: the scan's entries stand, the approved installers land in the
// pre-download cache (rows and files), and the counters follow the cache's state run by run.
TEST_F(CatalogE2ETest, ScanWithDownloadFilesFillsThePreDownloadCache) {
  const std::string secondBuild = "MZ catalog test installer, second build";
  vendor_.SetRoute("/tool-2.exe", ScriptedResponse::Ok(secondBuild));
  const auto noUrl = "detect=7\napply=9\nurl_exit=1\n";
  const auto policy = WriteFile(root_ / "two-patches.json", CatalogPolicy({"cat-1", "cat-2"}));
  struct Step {
    const char* what;
    std::string vendorPath;
    std::string installer;
    Json counters;
    std::size_t vendorRequests;  // in total, after this run
    const char* line;            // a line of the download stage for cat-1
  };
  const Step steps[] = {
      {"first run fetches", "/tool.exe", kServedInstaller, {{"deleted", 0}, {"failed", 1}, {"succeeded", 1}}, 1,
       "[Download|cat-1|Vendor Tool (X64)] patch successfully pre-downloaded"},
      {"same installer again", "/tool.exe", kServedInstaller, {{"deleted", 0}, {"failed", 1}, {"succeeded", 0}}, 1,
       "[Download|cat-1|Vendor Tool (X64)] patch already in the pre-download cache"},
      {"a new build replaces the cached one", "/tool-2.exe", secondBuild,
       {{"deleted", 1}, {"failed", 1}, {"succeeded", 1}}, 2,
       "[Download|cat-1|Vendor Tool (X64)] patch delete from pre-download cache as it had a different SHA-256."},
  };
  bool first = true;
  for (const auto& step : steps) {
    WriteDefinitions({{"cat-1", Definition("7", "9", step.vendorPath, "", step.installer)}, {"cat-2", noUrl}});
    fs::remove_all(dataRoot_ / "logs");
    std::vector<std::string> arguments = {"scan", "--no-parent", "--download-files"};
    if (first) arguments.insert(arguments.end(), {"-p", policy.string()});
    first = false;
    const auto scan = Run(arguments);
    ASSERT_EQ(scan.exitCode, 0) << step.what << "\n" << scan.log;
    for (const char* id : {"cat-1", "cat-2"}) {
      EXPECT_FALSE(EntryOf(scan.result->at("patch_scan_report"), id).is_null()) << step.what << " " << id;
    }
    // The patch without a URL fails on its own; cat-1's counters are still reported.
    const auto& report = scan.result->at("patch_download_report");
    EXPECT_EQ(report.at("data"), step.counters) << step.what << ": " << report.dump();
    EXPECT_EQ(report.value("error", Json()),
              (Json{{"code", 1}, {"message", "failed to obtain installer URL from catalog script."}}))
        << step.what << ": " << report.dump();
    EXPECT_NE(scan.log.find(step.line), std::string::npos) << step.what << "\n" << scan.log;
    EXPECT_EQ(vendor_.Requests().size(), step.vendorRequests) << step.what;

    const auto sha = sha256_validator::StringSha256(step.installer, "");
    EXPECT_EQ(QueryRows(scan.preDownloadCacheDb, "SELECT filename, sha256, patch_id FROM TPP_CACHE"),
              (std::vector<std::vector<std::string>>{{"tool.exe", sha, "cat-1"}}))
        << step.what;
    EXPECT_EQ(ReadText(PreDownloadCacheFolder() / "tool.exe"), step.installer) << step.what;
    EXPECT_TRUE(WorkingFiles().empty()) << step.what << ": " << ::testing::PrintToString(WorkingFiles());
  }
}

// The pre-download cache under runs that overlap, are killed, or find what an earlier version
// left. Overlapping and killed runs fetch a 200 MB installer generated by the vendor server, so
// that transfers and copies take a while.
class CatalogPreDownloadCacheE2ETest : public CatalogE2ETest {
 protected:
  static constexpr std::uint64_t kBigSize = 200ull << 20;

  void SetUp() override {
    CatalogE2ETest::SetUp();
    if (HasFatalFailure()) return;
    vendor_.SetRoute("/big.exe", ScriptedResponse::Generated(kBigSize));
    UseInstaller("/big.exe", BigSha());
    const auto scan = Run({"scan", "--no-parent", "-p", policy_.string()});
    ASSERT_EQ(scan.exitCode, 0) << scan.log;
  }

  static const std::string& BigSha() {
    static const std::string sha = test::GeneratedSha256(kBigSize);
    return sha;
  }
  // The catalog's installer for cat-1: its vendor path and digest, saved as tool.exe.
  void UseInstaller(const std::string& vendorPath, const std::string& sha) {
    installerPath_ = vendorPath;
    installerSha_ = sha;
    WriteCatalog("detect=7\napply=9\ninstaller_url=" + vendor_.Url(vendorPath) + "\ninstaller_sha256=" + sha +
                 "\ninstaller_name=tool.exe\n");
  }
  std::size_t Fetches() const {
    std::size_t count = 0;
    for (const auto& request : vendor_.Requests()) count += request.target == installerPath_ ? 1 : 0;
    return count;
  }
  std::vector<std::string> CacheFolderNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(PreDownloadCacheFolder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Rows CacheRows() const {
    return QueryRows(dataRoot_ / "storage/pre-download-cache.db3", "SELECT filename, sha256, patch_id FROM TPP_CACHE");
  }
  std::vector<std::vector<std::string>> OneGoodRow() const { return {{"tool.exe", installerSha_, "cat-1"}}; }
  std::string CachedSha() const { return sha256_validator::FileSha256(PreDownloadCacheFolder() / "tool.exe"); }
  std::string Logs() const {
    std::string text;
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(dataRoot_ / "logs/Halvo")) logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    for (const auto& log : logs) text += ReadText(log);
    return text;
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }
  std::vector<std::string> Program(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{program_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
  }

  // The apply installs from the cache without fetching again.
  void ExpectApplyUsesTheCache() {
    const auto before = Fetches();
    const auto apply = Run({"apply", "--no-parent"});
    ASSERT_EQ(apply.exitCode, 0) << apply.log;
    const auto applied = EntryOf(apply.result->at("patch_apply_report"), "cat-1");
    EXPECT_EQ(applied["status"], "installed") << applied.dump();
    EXPECT_NE(apply.log.find("Using pre-downloaded patch from cache for patch Vendor Tool (X64)"), std::string::npos)
        << apply.log;
    EXPECT_EQ(Fetches(), before);
    EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());
  }

  std::string installerPath_;
  std::string installerSha_;
};

// Two downloads at once, both mid-transfer together: both succeed, and the cache ends with
// one row and its complete file.
TEST_F(CatalogPreDownloadCacheE2ETest, TwoDownloadsAtOnceLeaveOneGoodEntry) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable arrived;
    int requests = 0;
  };
  auto gate = std::make_shared<Gate>();
  // Neither transfer starts before both runs asked for it.
  vendor_.SetInterceptor([gate](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
    if (request.target != "/big.exe") return std::nullopt;
    std::unique_lock lock(gate->mutex);
    ++gate->requests;
    gate->arrived.notify_all();
    gate->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return gate->requests >= 2; });
    return std::nullopt;
  });
  fs::remove_all(dataRoot_ / "logs");
  ProcessOutcome outcomes[2];
  {
    const auto download = [&](ProcessOutcome& outcome) {
      outcome = RunProcess(Program({"download", "--no-parent"}), Environment(), kDefaultRunLimit);
    };
    std::jthread first([&] { download(outcomes[0]); });
    std::jthread second([&] { download(outcomes[1]); });
  }
  const auto log = Logs();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.exitCode, 0) << log;
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(Count(log, "[Download|cat-1|Vendor Tool (X64)] patch successfully pre-downloaded"), 2u) << log;
  EXPECT_EQ(CacheRows(), OneGoodRow());
  EXPECT_EQ(CacheFolderNames(), std::vector<std::string>{"tool.exe"});
  EXPECT_EQ(CachedSha(), BigSha());
  EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());
  ExpectApplyUsesTheCache();
}

// A download killed while it copies into the cache leaves no file under the installer's name
// and no row; the next download removes the killed run's leftovers, fetches once and stores a
// good copy, which the apply then uses.
TEST_F(CatalogPreDownloadCacheE2ETest, AKillDuringTheCacheCopyIsRepairedByTheNextDownload) {
  std::vector<std::string> leftovers;
  {
    InteractiveProcess download(Program({"download", "--no-parent"}), Environment());
    // The kill comes once the copy into the cache has begun: its working file exists and grows.
    const auto deadline = std::chrono::steady_clock::now() + kDefaultRunLimit;
    while (leftovers.empty() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(PreDownloadCacheFolder(), ec)) {
        const auto name = entry.path().filename().string();
        if (work_names::WorkNameOwner(name) && entry.file_size(ec) > 0) leftovers.push_back(name);
      }
      if (leftovers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-download.Pid(), SIGKILL);
    EXPECT_EQ(download.Wait(), -SIGKILL);
  }
  ASSERT_FALSE(leftovers.empty()) << "the copy into the cache was never seen";
  // Killed before its rename and row (the working copy is still there) or at any later point:
  // the installer's name never holds an incomplete file.
  if (fs::exists(PreDownloadCacheFolder() / "tool.exe")) {
    EXPECT_EQ(CachedSha(), BigSha());
  }
  const bool killedInTheCopy = fs::exists(PreDownloadCacheFolder() / leftovers.front());
  if (killedInTheCopy) {
    EXPECT_TRUE(CacheRows().empty());
  }

  fs::remove_all(dataRoot_ / "logs");
  const auto download = Run({"download", "--no-parent"});
  ASSERT_EQ(download.exitCode, 0) << download.log;
  if (killedInTheCopy) {
    EXPECT_NE(download.log.find("Removed the leftover of an earlier run [" +
                                (PreDownloadCacheFolder() / leftovers.front()).string() + "]"),
              std::string::npos)
        << download.log;
    EXPECT_NE(download.log.find("[Download|cat-1|Vendor Tool (X64)] patch successfully pre-downloaded"),
              std::string::npos)
        << download.log;
    EXPECT_EQ(Fetches(), 2u) << "one new fetch";
  }
  EXPECT_EQ(CacheRows(), OneGoodRow());
  EXPECT_EQ(CacheFolderNames(), std::vector<std::string>{"tool.exe"});
  EXPECT_EQ(CachedSha(), BigSha());
  EXPECT_TRUE(WorkingFiles().empty()) << "the killed run's transfer went too: "
                                      << ::testing::PrintToString(WorkingFiles());
  ExpectApplyUsesTheCache();
}

// A cache left by an earlier version: a row whose file was cut short by a kill, or is gone. The
// download no longer trusts it: the pair goes with a log line, one fetch stores a good copy.
TEST_F(CatalogPreDownloadCacheE2ETest, ARowWithoutItsCompleteFileIsFetchedAgain) {
  struct Row {
    const char* why;
    bool keepPart;  // a truncated file stays under the name; else there is none
  };
  UseInstaller("/tool.exe", sha256_validator::StringSha256(kServedInstaller, ""));
  for (const Row row : {Row{"truncated by a kill", true}, Row{"file gone", false}}) {
    {
      const auto database = dataRoot_ / "storage/pre-download-cache.db3";
      QueryRows(database, "DELETE FROM TPP_CACHE");
      QueryRows(database,
                "INSERT INTO TPP_CACHE VALUES ('tool.exe', '" + installerSha_ + "', 'cat-1', datetime('now'))");
      fs::remove(PreDownloadCacheFolder() / "tool.exe");
      if (row.keepPart) WriteFile(PreDownloadCacheFolder() / "tool.exe", kServedInstaller.substr(0, 5));
    }
    const auto before = Fetches();
    fs::remove_all(dataRoot_ / "logs");
    const auto download = Run({"download", "--no-parent"});
    ASSERT_EQ(download.exitCode, 0) << row.why << "\n" << download.log;
    EXPECT_NE(download.log.find("Pre-download cache file is missing or does not match its SHA-256; the entry is "
                                "removed and the installer will be downloaded again. Filename: tool.exe"),
              std::string::npos)
        << row.why << "\n" << download.log;
    EXPECT_EQ(download.log.find("patch already in the pre-download cache"), std::string::npos) << row.why;
    EXPECT_EQ(Fetches(), before + 1) << row.why;
    EXPECT_EQ(CacheRows(), OneGoodRow()) << row.why;
    EXPECT_EQ(CachedSha(), installerSha_) << row.why;
  }
  ExpectApplyUsesTheCache();
}

// What a server sends for one URL.
enum class Answer { Serve, Missing, WrongBytes };

// The installer fetch through a real cache node: a loopback HTTPS server on the node port 8443
// at an address of its own, reached by its pinned key and listed in the patching database the
// way the agent stores it. Every transfer, at the node or the vendor server, is written into
// one list in arrival order, so the chain's order shows across both servers.
class CatalogCacheNodeE2ETest : public CatalogE2ETest {
 protected:
  void SetUp() override {
    CatalogE2ETest::SetUp();
    if (HasFatalFailure()) return;
    node_ = test::StartOnRandomLoopbackAddress(TestHttpServer::Options::Https(nodeIdentity_, "", 8443));
    ASSERT_NE(node_, nullptr) << "no loopback address free for port 8443";
    cookies_.ScriptCookies({CookieAnswer::Cookie("hosted=1", 3600, kTestDivisionId)});
    WriteCatalog(Definition("7", "9", "/tool.exe", HostedUrl()));
    SetAnswers(Answer::Missing, Answer::Missing, Answer::Missing, Answer::Missing);
    vendor_.SetInterceptor([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      const auto& target = request.target;
      Note("direct", target == "/tool.exe" ? "vendor" : target == "/hosted/tool.exe" ? "hosted" : target, request.cookie);
      return std::nullopt;
    });
    // The first run imports the policy and so creates the database that holds the node list.
    const auto scan = Run({"scan", "--no-parent", "-p", policy_.string()});
    ASSERT_EQ(scan.exitCode, 0) << scan.log;
    StoreCacheNodeList(scan.patchingDb,
                       OneCacheNodeList(node_->Address(), 5, test::SpkiSha256Base64(nodeIdentity_.certPem)));
  }

  // Both servers note transfers into this fixture: they stop before it goes.
  void TearDown() override {
    vendor_.Stop();
    node_.reset();
    CatalogE2ETest::TearDown();
  }

  std::string VendorUrl() const { return vendor_.Url("/tool.exe"); }
  std::string HostedUrl() const { return vendor_.Url("/hosted/tool.exe"); }
  static ScriptedResponse Respond(Answer answer) {
    switch (answer) {
      case Answer::Serve: return ScriptedResponse::Ok(kServedInstaller);
      case Answer::WrongBytes: return ScriptedResponse::Ok("MZ some other build");
      case Answer::Missing: break;
    }
    return ScriptedResponse::Status(404, "File Unknown");
  }
  // How the node answers for the vendor URL and the hosted URL, and how the vendor server
  // answers for them directly.
  void SetAnswers(Answer nodeVendor, Answer nodeHosted, Answer directVendor, Answer directHosted) {
    vendor_.SetRoute("/tool.exe", Respond(directVendor));
    vendor_.SetRoute("/hosted/tool.exe", Respond(directHosted));
    node_->SetInterceptor([this, vendorUrl = VendorUrl(), hostedUrl = HostedUrl(), nodeVendor,
                           nodeHosted](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      const auto url = request.Header("url").value_or("");
      Note("node", url == vendorUrl ? "vendor" : url == hostedUrl ? "hosted" : url, request.cookie);
      if (url == vendorUrl) return Respond(nodeVendor);
      if (url == hostedUrl) return Respond(nodeHosted);
      return Respond(Answer::Missing);
    });
  }
  void Note(const std::string& server, const std::string& what, const std::string& cookie) {
    std::lock_guard lock(transfersMutex_);
    transfers_.push_back(server + " " + what + (cookie.empty() ? "" : " cookie=" + cookie));
  }
  std::vector<std::string> Transfers() {
    std::lock_guard lock(transfersMutex_);
    return transfers_;
  }
  void ForgetTransfers() {
    std::lock_guard lock(transfersMutex_);
    transfers_.clear();
    node_->ClearRequests();
  }
  HalvoRun RunWithPatchHosting(const std::string& command, bool hosting) {
    fs::remove_all(dataRoot_ / "logs");
    std::vector<std::string> arguments = {command, "--no-parent", "--mon-time", "1700000042"};
    if (hosting) arguments.insert(arguments.end(), {"--endpoint", cookies_.Endpoint(), "--enable-patch-hosting"});
    return Run(arguments);
  }

  test::PemIdentity nodeIdentity_ = test::MakeSelfSignedCertificate("cache node");
  std::mutex transfersMutex_;
  std::vector<std::string> transfers_;
  CookieServiceStandin cookies_;
  std::unique_ptr<TestHttpServer> node_;
};

struct FetchScenario {
  const char* name;
  bool hosting;  // --endpoint to the cookie service and --enable-patch-hosting
  Answer nodeVendor, nodeHosted, directVendor, directHosted;
  std::vector<std::string> transfers;  // expected, in order
  // Expected failure records of the usage report: download source, code and message.
  std::vector<std::tuple<std::string, int, std::string>> failures;
  bool fetched;
};
void PrintTo(const FetchScenario& scenario, std::ostream* out) { *out << scenario.name; }

class CatalogFetchChainE2ETest : public CatalogCacheNodeE2ETest, public ::testing::WithParamInterface<FetchScenario> {};

TEST_P(CatalogFetchChainE2ETest, DownloadTriesNodeThenDirectEachWithItsHostedCopy) {
  const auto& scenario = GetParam();
  SetAnswers(scenario.nodeVendor, scenario.nodeHosted, scenario.directVendor, scenario.directHosted);
  ForgetTransfers();
  const auto download = RunWithPatchHosting("download", scenario.hosting);
  ASSERT_EQ(download.exitCode, 0) << download.log;
  EXPECT_EQ(Transfers(), scenario.transfers) << download.log;

  // Each request to the node names the installer and its SHA-256 and asks for a fresh copy
  // when the node's copy differs.
  const auto sha = sha256_validator::StringSha256(kServedInstaller, "");
  for (const auto& request : node_->Requests()) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
      if (name == "url" || name == "sha" || name.starts_with("force") || name.starts_with("update")) {
        lines.push_back(name + ": " + value);
      }
    }
    const auto url = request.Header("url").value_or("");
    EXPECT_EQ(lines, (std::vector<std::string>{"url: " + url, "sha: " + sha, "forceUpdateIfSHA: 1"}));
    EXPECT_TRUE(url == VendorUrl() || url == HostedUrl()) << url;
  }

  // The installer reaches the pre-download cache, and nothing is left in the working folder.
  const auto& report = download.result->at("patch_download_report");
  const auto rows = QueryRows(download.preDownloadCacheDb, "SELECT filename, sha256, patch_id FROM TPP_CACHE");
  if (scenario.fetched) {
    EXPECT_EQ(report.at("data"), (Json{{"deleted", 0}, {"failed", 0}, {"succeeded", 1}})) << report.dump();
    EXPECT_FALSE(report.contains("error")) << report.dump();
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"tool.exe", sha, "cat-1"}}));
    EXPECT_EQ(ReadText(PreDownloadCacheFolder() / "tool.exe"), kServedInstaller);
  } else {
    EXPECT_EQ(report.at("data"), (Json{{"deleted", 0}, {"failed", 1}, {"succeeded", 0}})) << report.dump();
    EXPECT_EQ(report.value("error", Json()),
              (Json{{"code", 1}, {"message", "failed to download installer from both cache and direct URL."}}))
        << report.dump();
    EXPECT_TRUE(rows.empty());
  }
  EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());

  // A fallback records the failed vendor attempt of that client; one usage report carries
  // them all. The cookie is asked for once and reused by a second fallback.
  const auto fellBack = !scenario.failures.empty();
  EXPECT_EQ(cookies_.CallsOf(CookieServiceStandin::kRequestCookie).size(), fellBack ? 1u : 0u);
  const auto reports = cookies_.CallsOf(CookieServiceStandin::kReportCookieUsage);
  ASSERT_EQ(reports.size(), fellBack ? 1u : 0u) << download.log;
  if (!fellBack) {
    if (scenario.hosting) {
      EXPECT_NE(download.log.find("Skipping cookie usage report: no failures recorded."), std::string::npos);
    }
    return;
  }
  const auto& failures = reports[0].usage.failures;
  ASSERT_EQ(failures.size(), scenario.failures.size());
  for (std::size_t i = 0; i < failures.size(); ++i) {
    const auto& [source, code, message] = scenario.failures[i];
    EXPECT_EQ(failures[i].download_source, source) << i;
    EXPECT_EQ(failures[i].patch_id, "cat-1") << i;
    EXPECT_EQ(failures[i].failed_url, VendorUrl()) << i;
    EXPECT_EQ(failures[i].http_status_code, code) << i;
    EXPECT_EQ(failures[i].error_message, message) << i;
  }
}

using A = Answer;
INSTANTIATE_TEST_SUITE_P(
    Scenarios, CatalogFetchChainE2ETest,
    ::testing::Values(
        FetchScenario{"VendorUrlThroughTheNode", true, A::Serve, A::Serve, A::Serve, A::Serve, {"node vendor"}, {}, true},
        FetchScenario{"NodeMissesHostedCopyThroughTheNode", true, A::Missing, A::Serve, A::Serve, A::Serve,
                      {"node vendor", "node hosted cookie=hosted=1"}, {{"CacheNode", 404, "HTTP 404"}}, true},
        FetchScenario{"NodeSendsWrongBytesThenVendorDirect", true, A::WrongBytes, A::Missing, A::Serve, A::Serve,
                      {"node vendor", "node hosted cookie=hosted=1", "direct vendor"}, {{"CacheNode", 1, "Hash verification failed"}}, true},
        FetchScenario{"HostedCopyDirectIsTheLastResort", true, A::Missing, A::Missing, A::Missing, A::Serve,
                      {"node vendor", "node hosted cookie=hosted=1", "direct vendor", "direct hosted cookie=hosted=1"},
                      {{"CacheNode", 404, "HTTP 404"}, {"DirectDownload", 404, "HTTP 404"}}, true},
        FetchScenario{"NothingAnywhere", true, A::Missing, A::Missing, A::Missing, A::Missing,
                      {"node vendor", "node hosted cookie=hosted=1", "direct vendor", "direct hosted cookie=hosted=1"},
                      {{"CacheNode", 404, "HTTP 404"}, {"DirectDownload", 404, "HTTP 404"}}, false},
        FetchScenario{"WithoutPatchHostingNoHostedCopyIsTried", false, A::Missing, A::Serve, A::Serve, A::Serve,
                      {"node vendor", "direct vendor"}, {}, true}),
    [](const ::testing::TestParamInfo<FetchScenario>& info) { return std::string(info.param.name); });

// An apply whose installer was never pre-downloaded fetches it through the node at install time.
TEST_F(CatalogCacheNodeE2ETest, ApplyFetchesThroughTheNodeWhenNothingIsPreDownloaded) {
  SetAnswers(Answer::Serve, Answer::Missing, Answer::Missing, Answer::Missing);
  ForgetTransfers();
  const auto apply = RunWithPatchHosting("apply", true);
  ASSERT_EQ(apply.exitCode, 0) << apply.log;
  const auto applied = EntryOf(apply.result->at("patch_apply_report"), "cat-1");
  ASSERT_FALSE(applied.is_null()) << apply.resultText << apply.log;
  EXPECT_EQ(applied["status"], "installed") << applied.dump();
  EXPECT_EQ(Transfers(), std::vector<std::string>{"node vendor"});
  EXPECT_NE(apply.log.find("Installer downloaded and verified | patch='Vendor Tool (X64)' downloader='CacheNode'"),
            std::string::npos)
      << apply.log;
  EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());
  EXPECT_TRUE(cookies_.CallsOf(CookieServiceStandin::kReportCookieUsage).empty());
}

}  // namespace
}  // namespace halvo::e2e
