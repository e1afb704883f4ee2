// The real halvo binary with the OPSWAT SDK stand-in at the engine's library path: scan, apply
// and pre-download through the engine, as the agent sees them.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utility/sha256_validator.h"
#include "support/halvo_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kInstaller = "installer bytes of the stand-in";

class OpswatE2ETest : public HalvoFixture {
 protected:
  void SetUp() override {
    HalvoFixture::SetUp();
    content_ = drive_ / "ProgramData/KeltoRMMAgent/components/app-patching-ops/content";
    fs::create_directories(content_ / "lib");
    fs::create_directories(content_ / "data");
    fs::copy_file(HALVO_WAAPI_STANDIN_PATH, content_ / "lib/libwaapi.dll");
    std::ofstream(content_ / "data/v2mod-vuln-oft.dat") << "vmod";
    std::ofstream(content_ / "data/patch.dat") << "patches";
  }

  void Scenario(bool installFails) {
    const auto sha = sha256_validator::StringSha256(kInstaller, "");
    Json rules = Json::array({
        {{"match", {{"method", 50300}, {"download", 2}}},
         {"answer", {{"result", {{"patch_id", 4021}, {"expected_sha256", Json::array({sha})}}}}}},
        {{"match", {{"method", 50300}, {"download", 1}}},
         {"write_file", {{"name", "setup.exe"}, {"content", kInstaller}}},
         {"answer", {{"result", {{"expected_sha256", Json::array({sha})}, {"sha256", sha}}}}}},
        {{"match", {{"method", 109}}}, {"answer", {{"result", {{"detected_product", {{"sig_name", "Tool"}}}}}}}},
        {{"match", {{"method", 50500}}}, {"answer", {{"result", {{"is_current", false}}}}}},
        {{"match", {{"method", 100}}}, {"answer", {{"result", {{"version", "1.0"}}}}}},
    });
    if (installFails) {
      rules.push_back({{"match", {{"method", 50301}}}, {"status", -1030},
                       {"answer", {{"error", {{"code", -1030}, {"define", "WAAPI_ERROR_CANNOT_CLOSE"}}}}}});
    } else {
      rules.push_back({{"match", {{"method", 50301}}}, {"answer", {{"result", {{"require_restart", 0}, {"patch_id", 4021}}}}}});
    }
    std::ofstream(content_ / "data/standin-scenario.json") << Json{{"rules", rules}}.dump();
  }

  fs::path Policy() {
    const Json patch = {{"uid", "p-4021"},        {"libraryName", "opswat"}, {"patchType", "Patch"},
                        {"impact", "Critical"},   {"version", "2.0"},        {"releaseDate", "2024-05-01"},
                        {"libraryPatchId", "4021"}, {"title", "Tool 2.0"},
                        {"signatures", Json::array({{{"id", 100}, {"backgroundPatching", false}}})}};
    const Json policy = {{"products", Json::array({{{"productUid", "prod-1"},
                                                    {"vendorName", "Vendor"},
                                                    {"productName", "Tool"},
                                                    {"rules", {{"critical", "auto"}, {"recommended", "auto"}, {"install", "install"}}},
                                                    {"patches", Json::array({patch})}}})}};
    return WriteFile(root_ / "policy.json", policy.dump());
  }

  std::string Requests() const {
    std::ifstream in(content_ / "data/standin-requests.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path content_;
};

TEST_F(OpswatE2ETest, ListAnswersEmptyWithoutTouchingTheSdk) {
  Scenario(false);
  const auto run = Run({"list", "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  EXPECT_EQ(Requests(), "");
}

TEST_F(OpswatE2ETest, ScanReportsTheMissingPatchAndDownloadFilesCachesItsInstaller) {
  Scenario(false);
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

TEST_F(OpswatE2ETest, ApplyThatCannotCloseTheProductReportsTheSdkErrorAndArchivesTheDump) {
  Scenario(true);
  const auto run = Run({"apply", "-p", Policy().string(), "--no-parent", "--mon-time", "5"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result.has_value()) << run.log;
  EXPECT_NE(run.resultText.find("KPM-1030"), std::string::npos) << run.resultText;
  EXPECT_NE(run.resultText.find("KELTOPM_INSTALL_FROM_FILES_FAILED_CANNOT_TERMINATE_PRODUCT_100_4021"),
            std::string::npos)
      << run.resultText;
  bool archived = false;
  const auto archives = drive_ / "ProgramData/KeltoRMMAgent/logs/KeltoPM";
  if (fs::exists(archives)) {
    for (const auto& entry : fs::directory_iterator(archives)) {
      archived = archived || entry.path().filename().string().rfind("KeltoPM.APPLY.ERR.", 0) == 0;
    }
  }
  EXPECT_TRUE(archived) << run.log;
}

}  // namespace
}  // namespace halvo::e2e
