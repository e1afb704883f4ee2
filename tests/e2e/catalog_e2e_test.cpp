// The catalog engine in the real binary: archives generated with the real encryption, the
// PowerShell stand-in at the mapped system path, the test catalog script, a loopback vendor
// server and, for hosted copies, the patching-service server.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.h"
#include "common/utility/sha256_validator.h"
#include "cookie_service_standin.h"
#include "http_server/test_http_server.h"
#include "support/e2e_data.h"
#include "support/halvo_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
namespace fixture = test::catalog_fixture;
using Json = nlohmann::json;
using standins::CookieAnswer;
using standins::CookieServiceStandin;
using test::ScriptedResponse;
using test::TestHttpServer;

const fs::path kStandins = HALVO_CATALOG_STANDIN_DIR;
const std::string kInstaller = "MZ catalog test installer";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}



// One product with one catalog installer patch (x64, critical: approved automatically).
std::string CatalogPolicy() {
  Json patch{{"libraryName", "CATALOG"}, {"uid", "cat-1"},         {"patchType", "installer"},
             {"version", "2.0"},         {"impact", "critical"},   {"title", "Vendor Tool"},
             {"releaseDate", "2024-06-01"}, {"architecture", "x64"}};
  Json document{{"products", Json::array({Json{{"productUid", "prod-tool"},
                                                {"vendorName", "Vendor"},
                                                {"productName", "Tool"},
                                                {"libraryProductId", "Kelto.Vendor.Tool"},
                                                {"rules", {{"critical", "auto"}, {"recommended", "auto"}, {"install", "install"}}},
                                                {"patches", Json::array({patch})}}})}};
  return document.dump();
}

class CatalogE2ETest : public HalvoFixture {
 protected:
  void SetUp() override {
    HalvoFixture::SetUp();
    policy_ = WriteFile(root_ / "policy.json", CatalogPolicy());
    for (const char* folder : {"System32", "Sysnative"}) {
      const auto target = drive_ / "Windows" / folder / "WindowsPowerShell/v1.0/powershell.exe";
      fs::create_directories(target.parent_path());
      fs::copy_file(kStandins / "powershell.exe", target, fs::copy_options::overwrite_existing);
    }
    SetAgentValue("CatalogArchiveKey", fixture::kTestArchiveKey);
    vendor_.SetRoute("/tool.exe", ScriptedResponse::Ok(kInstaller));
  }

  // The catalog below the agent's fixed data folder; the definition answers every operation.
  void WriteCatalog(const std::string& definition) {
    fixture::WriteCatalog(drive_ / "ProgramData/KeltoRMMAgent",
                          {.script = ReadText(kStandins / "kelto-catalog.ps1"), .definitions = {{"cat-1", definition}}},
                          fixture::kTestArchiveKey);
  }
  std::string Definition(const std::string& detect, const std::string& apply, const std::string& vendorPath,
                         const std::string& hostedUrl = "") const {
    return "detect=" + detect + "\napply=" + apply + "\ninstaller_url=" + vendor_.Url(vendorPath) +
           "\nhosted_url=" + hostedUrl + "\ninstaller_sha256=" + sha256_validator::StringSha256(kInstaller, "") +
           "\ninstaller_name=tool.exe\n";
  }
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

TEST_F(CatalogE2ETest, AFailedScriptApplyCarriesItsCodeAndText) {
  WriteCatalog(Definition("7", "21", "/tool.exe"));
  ASSERT_EQ(Run({"scan", "--no-parent", "-p", policy_.string()}).exitCode, 0);
  const auto apply = Run({"apply", "--no-parent"});
  const auto applied = EntryOf(apply.result->at("patch_apply_report"), "cat-1");
  ASSERT_FALSE(applied.is_null()) << apply.resultText << apply.log;
  EXPECT_EQ(applied["status"], "failed") << applied.dump();
  ASSERT_EQ(applied["errorCodes"].size(), 1u) << applied.dump();
  EXPECT_EQ(applied["errorCodes"][0]["code"], "21");
  EXPECT_EQ(applied["errorCodes"][0]["message"], "Application running");
  EXPECT_TRUE(WorkingFiles().empty()) << ::testing::PrintToString(WorkingFiles());
}

TEST_F(CatalogE2ETest, WithoutAnArchiveKeyTheEngineDoesNotStart) {
  WriteCatalog(Definition("7", "9", "/tool.exe"));
  SetAgentValue("CatalogArchiveKey", "not-a-key");
  const auto scan = Run({"scan", "--no-parent", "-p", policy_.string()});
  EXPECT_NE(scan.log.find("Catalog archive key is not valid"), std::string::npos) << scan.log;
  EXPECT_NE(scan.resultText.find("Failed to initialize Catalog patch engine"), std::string::npos) << scan.resultText;
}

TEST_F(CatalogE2ETest, AFailedVendorDownloadFallsBackToTheHostedCopyAndReportsCookieUsageOnce) {
  CookieServiceStandin cookies;
  cookies.ScriptCookies({CookieAnswer::Cookie("hosted=1", 3600, kTestDivisionId)});
  vendor_.SetRoute("/gone.exe", ScriptedResponse::Status(404));
  vendor_.SetRoute("/hosted/tool.exe", ScriptedResponse::Ok(kInstaller));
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

}  // namespace
}  // namespace halvo::e2e
