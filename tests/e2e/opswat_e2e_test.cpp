// The real halvo binary with the OPSWAT SDK stand-in at the engine's library path: scan, apply
// and pre-download through the engine, installers through a loopback cache node, and the agent
// going away in the middle of an apply, as the agent sees them.
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utility/sha256_validator.h"
#include "common/utility/zip_archive.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"
#include "support/e2e_data.h"
#include "support/engine_standins.h"
#include "support/halvo_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kStandinInstaller = "installer bytes of the stand-in";
// Where the SDK says the installer can be fetched; the cache node is asked for it by this URL.
const std::string kVendorUrl = "https://downloads.vendor.example/tool/tool-setup-4021.exe";
const std::string kNodeFileName = "tool-setup-4021.exe";
const std::string kSdkFileName = "setup.exe";

// One OPSWAT patch of the policy and how the stand-in SDK sees its product.
struct SdkPatch {
  std::string uid;
  int signature = 0;
  int libraryId = 0;
  std::string title;
  bool installed = true;
};

const SdkPatch kTool{"p-4021", 100, 4021, "Tool 2.0", true};
const SdkPatch kEditor{"p-5050", 200, 5050, "Editor 3.1", true};
const SdkPatch kViewer{"p-6060", 300, 6060, "Viewer 1.2", false};

// What the stand-in SDK answers.
struct SdkScript {
  std::vector<SdkPatch> patches = {kTool};
  bool installFails = false;
  std::string url{};      // "url" of the installer information; none when empty
  int installDelayMs = 0;  // every install request answers this late
};

class OpswatE2ETest : public HalvoFixture {
 protected:
  void SetUp() override {
    HalvoFixture::SetUp();
    content_ = InstallOpswatSdk(drive_);
  }

  void Scenario(const SdkScript& script) {
    script_ = script;
    const auto sha = sha256_validator::StringSha256(kStandinInstaller, "");
    Json rules = Json::array();
    for (const auto& patch : script.patches) {
      Json information = {{"patch_id", patch.libraryId}, {"expected_sha256", Json::array({sha})}};
      if (!script.url.empty()) information["url"] = script.url;
      rules.push_back({{"match", {{"method", 50300}, {"signature", patch.signature}, {"download", 2}}},
                       {"answer", {{"result", information}}}});
      rules.push_back({{"match", {{"method", 50300}, {"signature", patch.signature}, {"download", 1}}},
                       {"write_file", {{"name", kSdkFileName}, {"content", kStandinInstaller}}},
                       {"answer", {{"result", {{"expected_sha256", Json::array({sha})}, {"sha256", sha}}}}}});
      // Without a detection answer the stand-in fails the query: the product is not installed.
      if (patch.installed) {
        rules.push_back({{"match", {{"method", 109}, {"signature", patch.signature}}},
                         {"answer", {{"result", {{"detected_product", {{"sig_name", patch.title}}}}}}}});
      }
      Json install = {{"match", {{"method", 50301}, {"patch_id", patch.libraryId}}}};
      if (script.installFails) {
        install["status"] = -1030;
        install["answer"] = {{"error", {{"code", -1030}, {"define", "WAAPI_ERROR_CANNOT_CLOSE"}}}};
      } else {
        install["answer"] = {{"result", {{"require_restart", 0}, {"patch_id", patch.libraryId}}}};
      }
      if (script.installDelayMs > 0) install["delay_ms"] = script.installDelayMs;
      rules.push_back(install);
    }
    rules.push_back({{"match", {{"method", 50500}}}, {"answer", {{"result", {{"is_current", false}}}}}});
    rules.push_back({{"match", {{"method", 100}}}, {"answer", {{"result", {{"version", "1.0"}}}}}});
    std::ofstream(content_ / "data/standin-scenario.json") << Json{{"rules", rules}}.dump();
  }

  // Changes the "result" of every answer the scenario gives to this method.
  void EditAnswers(int method, const std::function<void(Json& result)>& edit) {
    Json scenario = Json::parse(std::ifstream(content_ / "data/standin-scenario.json"));
    for (auto& rule : scenario["rules"]) {
      if (rule["match"].value("method", 0) != method || !rule["answer"].contains("result")) continue;
      edit(rule["answer"]["result"]);
    }
    std::ofstream(content_ / "data/standin-scenario.json") << scenario.dump();
  }

  // Every answer the scenario gives to this method becomes this text, exactly as written.
  void AnswerWithText(int method, const std::string& text) {
    Json scenario = Json::parse(std::ifstream(content_ / "data/standin-scenario.json"));
    for (auto& rule : scenario["rules"]) {
      if (rule["match"].value("method", 0) == method) rule["raw"] = text;
    }
    std::ofstream(content_ / "data/standin-scenario.json") << scenario.dump();
  }

  // The text of every log the runs left: the whole log folder, and any *.log file on the drive or
  // in the data root. A file that holds the secret fails the test with the line that holds it.
  std::string EveryLogWithout(const std::string& secret) const {
    std::string logs;
    const auto logFolder = (dataRoot_ / "logs").string() + "/";
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      if (!entry.path().string().starts_with(logFolder) && entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text(std::istreambuf_iterator<char>(in), {});
      if (const auto at = text.find(secret); at != std::string::npos) {
        const auto from = text.rfind('\n', at);
        const auto lineStart = from == std::string::npos ? 0 : from + 1;
        ADD_FAILURE() << entry.path() << " holds the secret: "
                      << text.substr(lineStart, text.find('\n', at) - lineStart);
      }
      logs += text;
    }
    return logs;
  }

  // The policy file of the scenario's patches, all of one product.
  fs::path Policy() {
    Json patches = Json::array();
    for (const auto& patch : script_.patches) {
      patches.push_back({{"uid", patch.uid},
                         {"libraryName", "opswat"},
                         {"patchType", "Patch"},
                         {"impact", "Critical"},
                         {"version", "2.0"},
                         {"releaseDate", "2024-05-01"},
                         {"libraryPatchId", std::to_string(patch.libraryId)},
                         {"title", patch.title},
                         {"signatures", Json::array({{{"id", patch.signature}, {"backgroundPatching", false}}})}});
    }
    const Json policy = {{"products", Json::array({{{"productUid", "prod-1"},
                                                    {"vendorName", "Vendor"},
                                                    {"productName", "Tool"},
                                                    {"rules", {{"critical", "auto"}, {"recommended", "auto"}, {"install", "install"}}},
                                                    {"patches", patches}}})}};
    return WriteFile(root_ / "policy.json", policy.dump());
  }

  // Runs with a fresh log, so that only this run's lines are looked at.
  HalvoRun RunAlone(const std::vector<std::string>& arguments) {
    fs::remove_all(dataRoot_ / "logs");
    return Run(arguments);
  }

  std::string Requests() const {
    std::ifstream in(content_ / "data/standin-requests.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The "input" of every invoke request of this method, in order; the whole log or only the
  // part written since `from` (a length of an earlier Requests()).
  std::vector<Json> Invokes(int method, std::size_t from = 0) const {
    std::vector<Json> inputs;
    std::istringstream lines(Requests().substr(from));
    for (std::string line; std::getline(lines, line);) {
      // A line the stand-in is still writing reads as discarded.
      const auto record = Json::parse(line, nullptr, false);
      if (record.is_discarded() || record.value("entry", "") != "invoke") continue;
      const auto input = Json::parse(record.at("text").get<std::string>()).value("input", Json::object());
      if (input.value("method", 0) == method) inputs.push_back(input);
    }
    return inputs;
  }

  // The SDK's own installer downloads (the installer information asks with "download": 2).
  std::vector<Json> SdkDownloads(std::size_t from = 0) const {
    std::vector<Json> downloads;
    for (auto& input : Invokes(50300, from)) {
      if (input.value("download", 0) == 1) downloads.push_back(std::move(input));
    }
    return downloads;
  }

  // The pre-download cache's rows: file name, SHA-256, patch id.
  static Rows CacheRows(const HalvoRun& run) {
    if (!fs::exists(run.preDownloadCacheDb)) return {};
    return QueryRows(run.preDownloadCacheDb, "SELECT filename, sha256, patch_id FROM TPP_CACHE ORDER BY patch_id");
  }

  fs::path PatchesFolder() const { return content_ / "patches"; }
  // Everything below the installer folder, folders included.
  std::vector<fs::path> PatchesFolderContent() const {
    std::vector<fs::path> entries;
    if (!fs::exists(PatchesFolder())) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(PatchesFolder())) entries.push_back(entry.path());
    return entries;
  }

  // A cache node on 127.x.y.z:8443 answering every request with `response`, listed in the
  // patching database (which an earlier run made) with the pin of `pinnedFrom` (its own
  // certificate unless given).
  std::unique_ptr<test::TestHttpServer> StartCacheNode(const HalvoRun& earlier, test::ScriptedResponse response,
                                                       const test::PemIdentity* pinnedFrom = nullptr) {
    const auto identity = test::MakeSelfSignedCertificate("cache node");
    auto node = test::StartOnRandomLoopbackAddress(test::TestHttpServer::Options::Https(identity, "", 8443));
    EXPECT_NE(node, nullptr);
    if (!node) return node;
    node->SetFallback([response](const test::RecordedRequest&) { return response; });
    StoreCacheNodeList(earlier.patchingDb,
                       OneCacheNodeList(node->Address(), 1, test::SpkiSha256Base64((pinnedFrom ? *pinnedFrom : identity).certPem)));
    return node;
  }

  static Json Signals(const HalvoRun& run) { return run.result->value("distress_signals", Json()); }
  static bool HasSignal(const HalvoRun& run, const std::string& code) {
    for (const auto& signal : Signals(run).is_array() ? Signals(run) : Json::array()) {
      if (signal.value("code", "") == code) return true;
    }
    return false;
  }

  fs::path content_;
  SdkScript script_;
};

TEST_F(OpswatE2ETest, ListAnswersEmptyWithoutTouchingTheSdk) {
  Scenario({});
  const auto run = Run({"list", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  EXPECT_EQ(Requests(), "");
}

TEST_F(OpswatE2ETest, ScanReportsTheMissingPatchAndDownloadFilesCachesItsInstaller) {
  Scenario({});
  const auto run = Run({"scan", "-p", Policy().string(), "--download-files", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result.has_value()) << run.log;
  EXPECT_NE(run.resultText.find("p-4021"), std::string::npos) << run.resultText;
  EXPECT_NE(run.log.find("[GetStatePatch|p-4021|Tool 2.0, lib:4021, prod:100] has state not_patched"), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("patch successfully pre-downloaded"), std::string::npos) << run.log;
  const auto allocations = Json::parse(std::ifstream(content_ / "data/standin-allocations.json"));
  EXPECT_EQ(allocations["allocated"], allocations["freed"]);
  // The SDK's debug output was switched on for the run and cleaned up after a clean scan.
  EXPECT_FALSE(fs::exists(content_ / "lib/v4Debug.dat"));
}

// A product name of 10 MB from the SDK's detection answer: every line that carries it is cut with
// the number of bytes left out, so the log stays small, and the scan reports as it does with a
// short name.
TEST_F(OpswatE2ETest, AHugeProductNameFromTheSdkIsCutInTheLogAndTheScanReportsAsBefore) {
  Scenario({});
  const std::string hugeName = "Tool " + std::string(10'000'000, 'n');
  EditAnswers(109, [&](Json& result) { result["detected_product"]["sig_name"] = hugeName; });

  const auto run = Run({"scan", "-p", Policy().string(), "--download-files", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(run.exitCode, 0) << run.log.substr(0, 5000);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_NE(run.resultText.find("p-4021"), std::string::npos) << run.resultText.substr(0, 5000);
  EXPECT_NE(run.log.find("[GetStatePatch|p-4021|Tool 2.0, lib:4021, prod:100] has state not_patched"), std::string::npos);
  EXPECT_NE(run.log.find("patch successfully pre-downloaded"), std::string::npos);
  EXPECT_NE(run.log.find("IsProductInstalled prod:Tool nnn"), std::string::npos);
  EXPECT_NE(run.log.find(" bytes left out)"), std::string::npos);
  // The SDK's answer is logged whole once, in pieces; before, each of the four other lines with
  // the name was a record of 10 MB as well.
  EXPECT_LT(run.log.size(), hugeName.size() + 6'000'000u);
  EXPECT_LE(LongestLine(run.log), 1'000'000u + 200);
}

TEST_F(OpswatE2ETest, ApplyThatCannotCloseTheProductReportsTheSdkErrorAndArchivesTheDump) {
  Scenario({.installFails = true});
  const std::string token = "e2e-installer-token-7f3a";
  SetAgentValue("KELTOPM_INSTALLER_DOWNLOAD_TOKEN", token);
  const auto run = Run({"apply", "-p", Policy().string(), "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result.has_value()) << run.log;
  EXPECT_NE(run.resultText.find("KPM-1030"), std::string::npos) << run.resultText;
  EXPECT_NE(run.resultText.find("KELTOPM_INSTALL_FROM_FILES_FAILED_CANNOT_TERMINATE_PRODUCT_100_4021"),
            std::string::npos)
      << run.resultText;
  // The entry names the outcome of a product that could not be closed and the SDK's own code,
  // written as decimal text.
  const auto entry = EntryOf(run.result->at("patch_apply_report"), kTool.uid);
  ASSERT_TRUE(entry.is_object()) << run.resultText;
  EXPECT_EQ(entry.value("status", ""), "failed");
  EXPECT_EQ(entry.value("error", Json()), Json::parse(R"({"code": -1978334973, "message": "Unable to close the product"})"));
  ASSERT_TRUE(entry.contains("errorCodes")) << entry;
  ASSERT_EQ(entry["errorCodes"].size(), 1u) << entry;
  EXPECT_EQ(entry["errorCodes"][0].value("code", ""), "-1030") << entry;
  EXPECT_EQ(entry["errorCodes"][0].value("key", ""), "KPM-1030") << entry;
  // The token comes from the agent's registry value and reaches the SDK with every installer
  // query; the archived debug files hold it masked.
  const auto queries = Invokes(50300);
  ASSERT_FALSE(queries.empty()) << run.log;
  for (const auto& query : queries) EXPECT_EQ(query.value("token", ""), token);
  std::vector<fs::path> archived;
  const auto archives = drive_ / "ProgramData/KeltoRMMAgent/logs/KeltoPM";
  if (fs::exists(archives)) {
    for (const auto& entry : fs::directory_iterator(archives)) {
      if (entry.path().filename().string().rfind("KeltoPM.APPLY.ERR.", 0) == 0) archived.push_back(entry.path());
    }
  }
  ASSERT_EQ(archived.size(), 1u) << run.log;
  std::ifstream in(archived[0], std::ios::binary);
  ZipArchive archive(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  std::string dumps;
  for (const auto& name : archive.ListFiles()) {
    const auto bytes = archive.ReadFile(name);
    dumps.append(bytes.begin(), bytes.end());
  }
  EXPECT_NE(dumps.find(R"("token":"***")"), std::string::npos) << dumps;
  EXPECT_EQ(dumps.find(token), std::string::npos) << dumps;
  EXPECT_EQ(run.log.find(token), std::string::npos);
  EXPECT_EQ(run.resultText.find(token), std::string::npos);
}

// scan, then download through the cache node, then apply from the cached copy: the installer
// crosses the network once, from the node, and the SDK's own download is never asked for.
TEST_F(OpswatE2ETest, InstallerFetchedFromTheCacheNodeIsCachedAndInstalledByApply) {
  Scenario({.patches = {kTool, kViewer}, .url = kVendorUrl});
  const auto sha = sha256_validator::StringSha256(kStandinInstaller, "");

  // A scan without downloads judges both patches and fetches nothing.
  const auto scan = Run({"scan", "-p", Policy().string(), "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  ASSERT_TRUE(scan.result.has_value()) << scan.log;
  const auto scanReport = scan.result->at("patch_scan_report");
  EXPECT_FALSE(scanReport.contains("error")) << scanReport;
  const auto tool = EntryOf(scanReport, kTool.uid);
  ASSERT_TRUE(tool.is_object()) << scanReport;
  EXPECT_EQ(tool.value("status", ""), "approved") << tool;
  EXPECT_EQ(tool.value("libraryName", ""), "opswat") << tool;
  EXPECT_FALSE(tool.contains("errorCodes")) << "a scan carries no SDK error codes: " << tool;
  EXPECT_NE(scan.log.find("[GetStatePatch|p-4021|Tool 2.0, lib:4021, prod:100] has state not_patched"),
            std::string::npos)
      << scan.log;
  // A patch for a product that is not there does not apply and so is not reported.
  EXPECT_TRUE(EntryOf(scanReport, kViewer.uid).is_null()) << scanReport;
  EXPECT_NE(scan.log.find("[GetStatePatch|p-6060|Viewer 1.2, lib:6060] is not installed"),
            std::string::npos)
      << scan.log;
  EXPECT_NE(scan.log.find("[GetStatePatch|p-6060|Viewer 1.2, lib:6060] has state not_applicable"),
            std::string::npos)
      << scan.log;
  EXPECT_EQ(scan.result->at("patch_download_report"),
            Json::parse(R"({"data": {"deleted": 0, "failed": 0, "succeeded": 0}})"));
  EXPECT_TRUE(SdkDownloads().empty());
  EXPECT_TRUE(CacheRows(scan).empty());

  const auto node = StartCacheNode(scan, test::ScriptedResponse::Ok(kStandinInstaller));
  ASSERT_NE(node, nullptr);
  const auto download = RunAlone({"download", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(download.exitCode, 0) << download.log;
  ASSERT_TRUE(download.result.has_value()) << download.log;
  EXPECT_EQ(download.result->at("patch_download_report"),
            Json::parse(R"({"data": {"deleted": 0, "failed": 0, "succeeded": 1}})"));
  EXPECT_TRUE(Signals(download).is_null()) << download.resultText;
  const auto asked = node->Requests();
  ASSERT_EQ(asked.size(), 1u) << download.log;
  EXPECT_EQ(asked[0].Header("url").value_or(""), kVendorUrl);
  EXPECT_EQ(asked[0].Header("updateIfFiletimeChange").value_or(""), "1");
  EXPECT_FALSE(asked[0].Header("sha").has_value()) << "the node is not told a digest; this side checks it";
  EXPECT_NE(download.log.find("[Download|p-4021|Tool 2.0, prod:100] patch successfully pre-downloaded"),
            std::string::npos)
      << download.log;
  EXPECT_EQ(CacheRows(download), (Rows{{kNodeFileName, sha, kTool.uid}}));
  EXPECT_TRUE(PatchesFolderContent().empty()) << "only the cache keeps the installer";
  EXPECT_TRUE(SdkDownloads().empty());

  // Asked again, the engine finds the installer cached under the digest the SDK names.
  const auto again = RunAlone({"download", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(again.exitCode, 0) << again.log;
  ASSERT_TRUE(again.result.has_value()) << again.log;
  EXPECT_EQ(again.result->at("patch_download_report"),
            Json::parse(R"({"data": {"deleted": 0, "failed": 0, "succeeded": 0}})"));
  EXPECT_NE(again.log.find("[Download|p-4021|Tool 2.0, prod:100] patch already in the pre-download cache"),
            std::string::npos)
      << again.log;
  EXPECT_EQ(node->Requests().size(), 1u);
  EXPECT_EQ(CacheRows(again), (Rows{{kNodeFileName, sha, kTool.uid}}));

  const auto before = Requests().size();
  const auto apply = RunAlone({"apply", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(apply.exitCode, 0) << apply.log;
  ASSERT_TRUE(apply.result.has_value()) << apply.log;
  const auto installs = Invokes(50301, before);
  ASSERT_EQ(installs.size(), 1u) << apply.log;
  // The copy keeps the installer's name in a folder of this run.
  const fs::path handed = installs[0].value("path", "");
  EXPECT_EQ(handed.filename(), kNodeFileName);
  EXPECT_EQ(handed.parent_path().parent_path(), PatchesFolder());
  EXPECT_TRUE(handed.parent_path().filename().string().starts_with("halvo-tmp-")) << handed;
  EXPECT_EQ(installs[0].value("signature", 0), kTool.signature);
  EXPECT_NE(apply.log.find("successfully installed file from pre-download cache"), std::string::npos) << apply.log;
  const auto applyReport = apply.result->at("patch_apply_report");
  EXPECT_FALSE(applyReport.contains("error")) << applyReport;
  const auto installed = EntryOf(applyReport, kTool.uid);
  ASSERT_TRUE(installed.is_object()) << applyReport;
  EXPECT_EQ(installed.value("status", ""), "installed") << installed;
  EXPECT_FALSE(installed.contains("error")) << installed;
  EXPECT_FALSE(installed.contains("errorCodes")) << installed;
  EXPECT_TRUE(CacheRows(apply).empty()) << "the cache lets go of an installed patch";
  EXPECT_TRUE(PatchesFolderContent().empty()) << "the copy handed to the SDK is removed";
  EXPECT_TRUE(SdkDownloads().empty());
  EXPECT_EQ(node->Requests().size(), 1u) << "apply takes the cached copy instead of fetching again";
}

// The SDK's answers are logged as received, but the user information of a URL in them (the
// installer URL, or any other member) reaches no log file of a scan and an apply; the cache node is
// still asked by the full URL.
TEST_F(OpswatE2ETest, UrlCredentialsInSdkAnswersReachNoLogFile) {
  const std::string secret = "Secr3tPass";
  // Nothing fetches from this host: the cache node is asked for the installer by the URL.
  const std::string url = "https://user:" + secret + "@127.0.0.1:9/setup.exe";
  Scenario({.url = url});
  EditAnswers(109,
              [&](Json& result) { result["description"] = "Mirror at http://admin:" + secret + "@mirror.test/x"; });

  const auto scan = Run({"scan", "-p", Policy().string(), "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  ASSERT_TRUE(scan.result.has_value()) << scan.log;
  EXPECT_FALSE(scan.result->at("patch_scan_report").contains("error")) << scan.resultText;
  const auto tool = EntryOf(scan.result->at("patch_scan_report"), kTool.uid);
  ASSERT_TRUE(tool.is_object()) << scan.resultText;
  EXPECT_EQ(tool.value("status", ""), "approved") << tool;

  const auto node = StartCacheNode(scan, test::ScriptedResponse::Ok(kStandinInstaller));
  ASSERT_NE(node, nullptr);
  const auto apply = Run({"apply", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(apply.exitCode, 0) << apply.log;
  ASSERT_TRUE(apply.result.has_value()) << apply.log;
  const auto applyReport = apply.result->at("patch_apply_report");
  EXPECT_FALSE(applyReport.contains("error")) << applyReport;
  const auto installed = EntryOf(applyReport, kTool.uid);
  ASSERT_TRUE(installed.is_object()) << applyReport;
  EXPECT_EQ(installed.value("status", ""), "installed") << installed;
  const auto asked = node->Requests();
  ASSERT_EQ(asked.size(), 1u) << apply.log;
  EXPECT_EQ(asked[0].Header("url").value_or(""), url);
  EXPECT_TRUE(SdkDownloads().empty());

  const auto logs = EveryLogWithout(secret);
  // Each installer answer was logged, its URL masked; the detection answers with the other URL too.
  std::size_t installerAnswers = 0;
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("GetLatestInstallerObject:SUCCESS(0)") != std::string::npos &&
        line.find(R"("url":"https://***:***@127.0.0.1:9/setup.exe")") != std::string::npos) {
      ++installerAnswers;
    }
  }
  EXPECT_FALSE(Invokes(50300).empty());
  EXPECT_EQ(installerAnswers, Invokes(50300).size()) << logs;
  EXPECT_NE(logs.find(R"("description":"Mirror at http://***:***@mirror.test/x")"), std::string::npos) << logs;
}

// An SDK answer of compact JSON whose URL members are followed by other members and a mail address
// holds no user information: it is logged as the SDK gave it. The URL with credentials in the
// installer answers of the same scan is still masked in every log.
TEST_F(OpswatE2ETest, UrlsAndAMailAddressInAnSdkAnswerAreLoggedAsGiven) {
  const std::string secret = "Secr3tPass";
  Scenario({.url = "https://user:" + secret + "@127.0.0.1:9/setup.exe"});
  const std::string versionAnswer =
      R"({"result":{"a_kb":"https://support.vendor.example/kb/1","url":"https://dl.vendor.example/setup.exe",)"
      R"("version":"2.0","contact":"help@vendor.example"}})";
  AnswerWithText(100, versionAnswer);

  const auto scan = Run({"scan", "-p", Policy().string(), "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  ASSERT_FALSE(Invokes(100).empty()) << scan.log;

  const auto logs = EveryLogWithout(secret);
  std::size_t versionAnswers = 0;
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("GetProductVersion:SUCCESS(0)") == std::string::npos) continue;
    ++versionAnswers;
    EXPECT_TRUE(line.ends_with(" -> " + versionAnswer)) << line;
  }
  EXPECT_EQ(versionAnswers, Invokes(100).size()) << logs;
  EXPECT_EQ(logs.find("***:***@vendor.example"), std::string::npos) << logs;
  EXPECT_NE(logs.find(R"("url":"https://***:***@127.0.0.1:9/setup.exe")"), std::string::npos) << logs;
}

// A cache node that cannot deliver the installer leaves it to the SDK's own download.
struct FallbackCase {
  const char* why;
  test::ScriptedResponse response;
  bool pinMatches;
  std::size_t nodeRequests;
  bool cachingSignal;    // the node's failure raises the caching distress signal
  const char* logLine;   // what shows why the node's file was not used
};

void PrintTo(const FallbackCase& row, std::ostream* out) { *out << row.why; }

class OpswatFallbackE2ETest : public OpswatE2ETest, public testing::WithParamInterface<FallbackCase> {};

TEST_P(OpswatFallbackE2ETest, ScanWithDownloadsFallsBackToTheSdkDownload) {
  const auto& row = GetParam();
  Scenario({.url = kVendorUrl});
  const auto first = Run({"scan", "-p", Policy().string(), "--no-parent"});
  ASSERT_EQ(first.exitCode, 0) << first.log;
  const auto stranger = test::MakeSelfSignedCertificate("another node");
  const auto node = StartCacheNode(first, row.response, row.pinMatches ? nullptr : &stranger);
  ASSERT_NE(node, nullptr);

  const auto run = RunAlone({"scan", "--download-files", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result.has_value()) << run.log;
  EXPECT_EQ(node->Requests().size(), row.nodeRequests);
  EXPECT_NE(run.log.find(row.logLine), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("The direct download method failed, falling back to opswat"), std::string::npos) << run.log;
  EXPECT_EQ(HasSignal(run, "KELTOPM_INSTALLER_CACHING_100_4021"), row.cachingSignal) << run.resultText;
  EXPECT_EQ(SdkDownloads().size(), 1u);
  EXPECT_EQ(run.result->at("patch_download_report"),
            Json::parse(R"({"data": {"deleted": 0, "failed": 0, "succeeded": 1}})"));
  EXPECT_EQ(CacheRows(run), (Rows{{kSdkFileName, sha256_validator::StringSha256(kStandinInstaller, ""), kTool.uid}}));
}

INSTANTIATE_TEST_SUITE_P(
    NodeFailures, OpswatFallbackE2ETest,
    testing::Values(
        FallbackCase{"wrong bytes", test::ScriptedResponse::Ok("not the installer"), true, 1, false,
                     "[Download|p-4021|Tool 2.0, prod:100] File hash mismatch: expected"},
        FallbackCase{"not found", test::ScriptedResponse::Status(404), true, 1, true, "response_code: 404"},
        FallbackCase{"unpinned key", test::ScriptedResponse::Ok(kStandinInstaller), false, 0, true,
                     "http_result: false"}),
    [](const testing::TestParamInfo<FallbackCase>& info) {
      std::string name = info.param.why;
      for (auto& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The agent dies while the first of two patches installs: that install finishes, the second
// patch is never started and the engine reports the abort.
TEST_F(OpswatE2ETest, AgentGoingAwayStopsTheApplyBetweenPatches) {
  constexpr int kInstallDelayMs = 3000;  // ample for the watchdog to see the agent's lock freed
  Scenario({.patches = {kTool, kEditor}, .installDelayMs = kInstallDelayMs});
  const auto policy = Policy();
  auto agent = StartAgent();
  std::atomic<bool> finished{false};
  std::thread killer([&] {
    // The first install request is the marker; the run's end stops the wait as well.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished.load() && Invokes(50301).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    agent->Die();
  });
  const auto run = Run({"apply", "-p", policy.string(), "--mon-time", "5"});
  finished = true;
  killer.join();

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.log;
  EXPECT_NE(run.log.find("Agent has gone offline"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Failed to apply patches with provider [opswat], error [1 : Halvo execution was aborted]"),
            std::string::npos)
      << run.log;
  EXPECT_EQ(run.log.find("Processed 2 patches"), std::string::npos) << "the apply ended before its summary";
  const auto installs = Invokes(50301);
  ASSERT_EQ(installs.size(), 1u) << run.log;
  const int firstSignature = installs[0].value("signature", 0);
  const auto& first = firstSignature == kTool.signature ? kTool : kEditor;
  const auto& later = firstSignature == kTool.signature ? kEditor : kTool;
  for (const auto& download : SdkDownloads()) EXPECT_NE(download.value("signature", 0), later.signature);

  ASSERT_TRUE(run.result.has_value()) << run.log;
  const auto applyReport = run.result->at("patch_apply_report");
  EXPECT_FALSE(applyReport.contains("error")) << applyReport;
  const auto finishedFirst = EntryOf(applyReport, first.uid);
  ASSERT_TRUE(finishedFirst.is_object()) << applyReport;
  EXPECT_EQ(finishedFirst.value("status", ""), "installed") << applyReport;
  const auto notStarted = EntryOf(applyReport, later.uid);
  EXPECT_NE(notStarted.is_object() ? notStarted.value("status", "") : "", "installed") << applyReport;
  // The scan that verifies the apply stops before its first patch as well.
  EXPECT_EQ(run.result->at("patch_scan_report"),
            Json::parse(R"({"data": [], "error": {"code": 1, "message": "Halvo execution was aborted"}})"));
}

}  // namespace
}  // namespace halvo::e2e
