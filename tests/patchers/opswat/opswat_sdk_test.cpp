// The SDK bridge driven through the SDK stand-in: request texts, initialisation states, answer
// judging, installer acquisition and installation, and the buffers handed back.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/downloaders/http_client.h"
#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"
#include "common/utility/sha256_validator.h"
#include "common/utility/work_names.h"
#include "patchers/opswat/opswat_sdk.h"
#include "patchers/opswat/opswat_sdk_world.h"
#include "support/deep_json.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::DistressSnapshot;
using test::LogCapture;
using test::SdkWorld;

// Builds the body of an SDK failure answer with code -1 and the given define. The status that the
// tests judge travels separately, in the result pair or in a rule's "status".
json Error(const std::string& define) { return {{"error", {{"code", -1}, {"define", define}}}}; }

// Each unset field falls back to a placeholder. The fourth field picks PATCH (false) or PRODUCT
// (true), and when it is nullopt neither word is shown. lib: always shows the fifth field, while
// prod: shows the sixth only when it is set.
TEST(PatchLogContextTest, TextFormShowsOnlyTheFieldsThatAreSet) {
  PatchLogContext context;
  EXPECT_EQ(context.ToString(), "[Unknown|000|UnknownProduct]");
  context = {"op", "id", "title", false, 1234, std::nullopt};
  EXPECT_EQ(context.ToString(), "[op|id|title, PATCH, lib:1234]");
  context = {"Install", "U", "T", true, 4021, 118};
  EXPECT_EQ(context.ToString(), "[Install|U|T, PRODUCT, lib:4021, prod:118]");
}

// A successful Initialize sends the setup config, then the vulnerability database (method 50520),
// then the patch database with its checksum (method 50302). Every request is compact JSON with its
// keys sorted, so the strings can be compared exactly.
TEST(OpswatSdkInitTest, SetupAndDatabaseRequestsAreCompactSortedAndExact) {
  SdkWorld world;
  SdkWorld::Write(world.dataFolder / "ap_checksum.dat", "sum");
  world.Scenario(json::object());
  auto sdk = world.MakeSdk();
  ASSERT_TRUE(sdk->Initialize());
  // State 2 means ready. The failure table below shows that 0 and 1 mark the earlier stages.
  EXPECT_EQ(sdk->State(), 2);
  EXPECT_TRUE(sdk->PatchChecksumLoaded());
  const auto data = world.dataFolder.string();
  const std::vector<std::string> expected = {
      R"({"config":{"database_location":")" + data +
          R"(","enable_pretty_print":false,"online_mode":false,"service_mode":true,"silent_mode":true,"skip_signature_check":false}})",
      R"({"input":{"dat_input_source_file":")" + data + R"(/v2mod-vuln-oft.dat","method":50520}})",
      R"({"input":{"dat_input_checksum_file":")" + data + R"(/ap_checksum.dat","dat_input_source_file":")" + data +
          R"(/patch.dat","method":50302}})"};
  EXPECT_EQ(world.Requests(), expected);
}

TEST(OpswatSdkInitTest, WithoutChecksumFileThePatchDatabaseRequestLeavesItOut) {
  SdkWorld world;
  world.Scenario(json::object());
  auto sdk = world.MakeSdk();
  ASSERT_TRUE(sdk->Initialize());
  EXPECT_FALSE(sdk->PatchChecksumLoaded());
  // InvokeRequests leaves out the setup call, so with the checksum file absent only the two
  // database loads remain, and the second one has no dat_input_checksum_file key.
  const auto requests = world.InvokeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], R"({"input":{"dat_input_source_file":")" + world.dataFolder.string() +
                             R"(/patch.dat","method":50302}})");
}

TEST(OpswatSdkInitTest, StateRulesAndDistressDetailsOfEveryFailure) {
  struct Case {
    const char* why;
    json rules;
    int state;
    std::string detail;
    std::size_t invokes;
  };
  // A setup refusal leaves state 0. Status -6 also leaves state 0, with an empty detail. An
  // unparseable setup answer has passed setup, so it reaches state 1. The invoke counts show that
  // loading stops at the first database that is refused.
  const std::vector<Case> cases = {
      {"set-up refused", json::array({{{"match", {{"method", "setup"}}}, {"status", -1}}}), 0, "api_setup FAILED[-1]", 0},
      {"set-up repeated", json::array({{{"match", {{"method", "setup"}}}, {"status", -6}}}), 0, "", 0},
      {"set-up answer not JSON", json::array({{{"match", {{"method", "setup"}}}, {"raw", "garbage"}}}), 1,
       "Initialize unable to convert string to json object [garbage]", 0},
      {"vulnerability database refused", json::array({{{"match", {{"method", 50520}}}, {"status", -3}}}), 1,
       "ConsumeOfflineVmodDatabase() || !LoadPatchDatabase() FAILED. Check logs for more info", 1},
      {"patch database refused", json::array({{{"match", {{"method", 50302}}}, {"status", -3}}}), 1,
       "ConsumeOfflineVmodDatabase() || !LoadPatchDatabase() FAILED. Check logs for more info", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SdkWorld world;
    world.Rules(c.rules);
    DistressSnapshot snapshot;
    auto sdk = world.MakeSdk();
    EXPECT_FALSE(sdk->Initialize());
    EXPECT_EQ(sdk->State(), c.state);
    const auto errors = snapshot.Since(kDistressError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "KELTOPM_INITIALIZE_FAILED");
    EXPECT_EQ(errors[0].message, "OpswatSdk::Initialize() FAILED: " + c.detail);
    EXPECT_EQ(world.InvokeRequests().size(), c.invokes);
    // A failed attempt is repeated from the start.
    world.ForgetRequests();
    sdk->Initialize();
    // rfind with position 0 checks that the text starts with the prefix. The retry therefore
    // begins again with the config request, not with the step that failed.
    EXPECT_EQ(world.Requests().front().rfind("{\"config\"", 0), 0u);
  }
}

// Once the SDK is ready, Initialize returns true straight away. It sends no request, raises no
// signal and does not log an attempt.
TEST(OpswatSdkInitTest, ASecondInitializeAfterSuccessSendsAndRaisesNothing) {
  SdkWorld world;
  world.Scenario(json::object());
  auto sdk = world.ReadySdk();
  world.ForgetRequests();
  DistressSnapshot snapshot;
  LogCapture log;
  EXPECT_TRUE(sdk->Initialize());
  EXPECT_TRUE(world.Requests().empty());
  EXPECT_TRUE(snapshot.Since(kDistressError).empty());
  EXPECT_FALSE(log.Contains("Attempting to initialize"));
}

TEST(OpswatSdkInitTest, ProductDetectionIsSentOnlyWhenTheLoggerIsVerbose) {
  for (const bool verbose : {false, true}) {
    SdkWorld world;
    world.Scenario(json::object());
    // Verbosity is restored right after ReadySdk, so the global Logger does not stay verbose for
    // later cases and tests.
    Logger::Instance().SetVerbose(verbose);
    auto sdk = world.ReadySdk();
    Logger::Instance().SetVerbose(false);
    const auto requests = world.InvokeRequests();
    // The category 12 method 0 request appears once when the logger is verbose and is absent
    // otherwise.
    const bool sent = std::count(requests.begin(), requests.end(), R"({"input":{"category":12,"method":0}})") == 1;
    EXPECT_EQ(sent, verbose);
  }
}

TEST(OpswatSdkLoadTest, AMissingLibraryOrEntryPointRaisesOnlyTheLoadSignal) {
  struct Case {
    std::string variant;
    std::string flags;
  };
  // An empty variant means the library itself cannot be loaded, so all four entry points report
  // false and "Could not load [" is logged. Each named variant lacks one entry point, and the
  // other three each log a "Got function pointer[" line.
  const std::vector<Case> cases = {
      {"", "opswat_setup[false] opswat_teardown[false] opswat_invoke[false] opswat_free_[false])"},
      {"no_free", "opswat_setup[true] opswat_teardown[true] opswat_invoke[true] opswat_free_[false])"},
      {"no_invoke", "opswat_setup[true] opswat_teardown[true] opswat_invoke[false] opswat_free_[true])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    SdkWorld world(c.variant);
    DistressSnapshot snapshot;
    LogCapture log;
    auto sdk = world.MakeSdk();
    EXPECT_FALSE(sdk->Initialize());
    EXPECT_EQ(sdk->State(), 0);
    const auto errors = snapshot.Since(kDistressError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, "KELTOPM_LOAD_API_FAILED");
    EXPECT_EQ(errors[0].message, "Loading API FAILED! Status of available functions: " + c.flags);
    EXPECT_EQ(log.Contains("Could not load ["), c.variant.empty());
    if (!c.variant.empty()) {
      EXPECT_EQ(log.Count("Got function pointer["), 3);
    }
    // Nothing is sent while the library is not ready.
    EXPECT_FALSE(sdk->GetInstallerHash(1, "P", 1, false, *std::make_unique<std::string>()));
  }
}

TEST(OpswatSdkCheckTest, AnswersAreJudgedAndTheLastErrorRecorded) {
  struct Case {
    const char* why;
    OpswatInvokeResult result;
    bool succeeded;
    int lastError;
    std::string errorText;
    const char* level;
  };
  const std::string ctx = "[Unknown|000|UnknownProduct]";
  // Success leaves the last error unchanged. A NOT_FOUND define is shortened in the text and
  // logged at warning level, while other defines stay whole and are logged as errors. Status -28
  // is never recorded. A failure answer that has no error member records its status. Unparseable,
  // empty or too-deep answers go down the exception path without recording anything.
  const std::vector<Case> cases = {
      {"success", {0, R"({"result":{}})"}, true, -7, "", ""},
      {"not found", {-5, Error("WAAPI_ERROR_NOT_FOUND").dump()}, false, -5,
       "M FAILED (-5) with patch " + ctx + ", Error[NOT_FOUND]", "W "},
      {"other define", {-9, Error("WAAPI_ERROR_ACCESS_DENIED").dump()}, false, -9,
       "M FAILED (-9) with patch " + ctx + ", Error[WAAPI_ERROR_ACCESS_DENIED]", "E "},
      {"status -28 is not recorded", {-28, Error("WAAPI_ERROR_X").dump()}, false, -7,
       "M FAILED (-28) with patch " + ctx + ", Error[WAAPI_ERROR_X]", "E "},
      {"no error member", {-2, R"({"result":{}})"}, false, -2, "M (-2) threw exception with patch " + ctx + ": ", "E "},
      {"success without JSON", {0, "not json"}, false, -7, "M (0) threw exception with patch " + ctx + ": ", "E "},
      {"empty answer", {1, ""}, false, -7, "M (1) threw exception with patch " + ctx + ": ", "E "},
      {"a result nested too deep to copy or write", {0, R"({"result":)" + test::DeeplyNested() + "}"}, false, -7,
       "M (0) threw exception with patch " + ctx + ": The document is nested deeper than", "E "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SdkWorld world;
    auto sdk = world.MakeSdk();
    // Seed a known last error through a recorded failure.
    json ignored;
    // Seeding -7 first lets each case show whether it overwrote the last error or left it alone.
    sdk->CheckResult({-7, Error("SEED").dump()}, "Seed", "", "", ignored);
    ASSERT_EQ(sdk->GetLastError(), -7);
    std::string errorText;
    json answer;
    LogCapture log;
    EXPECT_EQ(sdk->CheckResult(c.result, "M", "", "", answer, &errorText), c.succeeded);
    EXPECT_EQ(sdk->GetLastError(), c.lastError);
    EXPECT_EQ(errorText.substr(0, c.errorText.size()), c.errorText);
    if (!c.errorText.empty()) {
      // The level letter follows the time column "HH:MM:SS.mmm ".
      const auto text = log.Text();
      const auto at = text.find(c.errorText);
      ASSERT_NE(at, std::string::npos) << text;
      const auto lineStart = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      // Offset 13 skips the twelve-character timestamp and its trailing space.
      EXPECT_EQ(text.substr(lineStart + 13, 2), c.level) << text.substr(lineStart, at - lineStart);
    }
  }
}

TEST(OpswatSdkCheckTest, ALongAnswerIsLoggedInPiecesAndWhole) {
  SdkWorld world;
  auto sdk = world.MakeSdk();
  // The answer is twice the largest log record, so it cannot fit in a single record.
  const std::string answer = R"({"result":")" + std::string(2 * logger::kMaxLogRecordBytes, 'a') + R"("})";
  LogCapture log;
  json parsed;
  EXPECT_TRUE(sdk->CheckResult({0, answer}, "M", "", "", parsed));
  // The success line that carries the answer's start appears once. The answer's end is also found
  // in the log, while no line grows far beyond the limit, so the rest of the answer is logged in
  // further pieces.
  EXPECT_EQ(log.Count("M:SUCCESS(0) : [Unknown|000|UnknownProduct] -> {\"result\":\"aaa"), 1);
  EXPECT_LE(log.LongestLine(), logger::kMaxLogRecordBytes + 1000) << "no record much longer than the limit";
  EXPECT_TRUE(log.Contains("aaaa\"}")) << "the answer's end is logged too";
}

TEST(OpswatSdkCheckTest, PickHashValueReadsTextArraysAndMissingKeys) {
  SdkWorld world;
  auto sdk = world.MakeSdk();
  LogCapture log;
  // A text value is returned as it is. An array gives its first element and logs that a choice was
  // made. An empty array or a missing key gives an empty string, and any other type throws from
  // the JSON library.
  EXPECT_EQ(sdk->PickHashValue({{"h", "abc"}}, "h"), "abc");
  EXPECT_EQ(sdk->PickHashValue({{"h", {"a1", "b2"}}}, "h"), "a1");
  EXPECT_EQ(log.Count("More than one hash available, using a1"), 1);
  EXPECT_EQ(sdk->PickHashValue({{"h", json::array()}}, "h"), "");
  EXPECT_EQ(sdk->PickHashValue({{"x", "abc"}}, "h"), "");
  EXPECT_THROW(sdk->PickHashValue({{"h", 5}}, "h"), json::type_error);
}

// Each listed signature is asked about in turn. Both 11 and 22 are detected, and the later one,
// 22, is what comes back. Signature 33 has no rule, and its answer does not override the earlier
// 11. Signature 44 answers with an empty detected_product, which sets the signature but throws
// before the name is read, so the call reports false.
TEST(OpswatSdkQueryTest, ProductDetectionAsksEverySignatureAndKeepsTheLastDetected) {
  SdkWorld world;
  world.Rules(json::array({
      {{"match", {{"method", 109}, {"signature", 11}}}, {"answer", {{"result", {{"detected_product", {{"sig_name", "Eleven"}}}}}}}},
      {{"match", {{"method", 109}, {"signature", 22}}}, {"answer", {{"result", {{"detected_product", {{"sig_name", "TwentyTwo"}}}}}}}},
      {{"match", {{"method", 109}, {"signature", 44}}}, {"answer", {{"result", {{"detected_product", json::object()}}}}}},
  }));
  auto sdk = world.ReadySdk();
  struct Case {
    std::vector<std::int32_t> signatures;
    bool installed;
    std::int32_t signature;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{11, 22}, true, 22, "TwentyTwo"},
      {{11, 33}, true, 11, "Eleven"},
      {{33}, false, -1, "before"},
      {{}, false, -1, "before"},
      {{44}, false, 44, "before"},  // malformed answer: the signature being read stays
  };
  for (const auto& c : cases) {
    std::int32_t signature = -1;
    std::string name = "before";
    EXPECT_EQ(sdk->IsProductInstalled(4021, "T", c.signatures, signature, name), c.installed);
    EXPECT_EQ(signature, c.signature);
    EXPECT_EQ(name, c.name);
  }
  world.ForgetRequests();
  std::int32_t signature = 0;
  std::string name;
  sdk->IsProductInstalled(1, "T", {1234}, signature, name);
  // A detection request carries method 109, run_detection true and one signature. The library id
  // and the title are not sent.
  EXPECT_EQ(world.InvokeRequests(), std::vector<std::string>{R"({"input":{"method":109,"run_detection":true,"signature":1234}})"});
}

TEST(OpswatSdkQueryTest, PatchLevelIsKnownOnlyFromABooleanAnswer) {
  struct Case {
    const char* why;
    json rule;
    std::optional<bool> expected;
  };
  // Only a JSON boolean gives an answer. A 0, the text "false", a missing member or a refused call
  // all give nullopt, and so does an SDK that was never initialised, checked after the loop.
  const std::vector<Case> cases = {
      {"current", {{"answer", {{"result", {{"is_current", true}}}}}}, true},
      {"not current", {{"answer", {{"result", {{"is_current", false}}}}}}, false},
      {"number", {{"answer", {{"result", {{"is_current", 0}}}}}}, std::nullopt},
      {"text", {{"answer", {{"result", {{"is_current", "false"}}}}}}, std::nullopt},
      {"missing", {{"answer", {{"result", json::object()}}}}, std::nullopt},
      {"refused", {{"status", -4}, {"answer", Error("WAAPI_ERROR_X")}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SdkWorld world;
    auto rule = c.rule;
    rule["match"] = {{"method", 50500}};
    world.Rules(json::array({rule}));
    auto sdk = world.ReadySdk();
    world.ForgetRequests();
    EXPECT_EQ(sdk->ProductHasLatestPatch(9, "P", 77), c.expected);
    EXPECT_EQ(world.InvokeRequests(), std::vector<std::string>{R"({"input":{"method":50500,"signature":77}})"});
  }
  SdkWorld world;
  EXPECT_EQ(world.MakeSdk()->ProductHasLatestPatch(9, "P", 77), std::nullopt);
}

TEST(OpswatSdkQueryTest, AvailabilityPicksTheFirstSignatureWhoseInstallerNamesThePatch) {
  SdkWorld world;
  // Signature 11 names another patch. Signature 22's 1234.9 is read as a number and counts as
  // patch 1234, so it is chosen before 33 is ever asked. Signature 44 answers with text, and the
  // type error ends the call.
  world.Rules(json::array({
      {{"match", {{"method", 50300}, {"signature", 11}}}, {"answer", {{"result", {{"patch_id", 5}}}}}},
      {{"match", {{"method", 50300}, {"signature", 22}}}, {"answer", {{"result", {{"patch_id", 1234.9}}}}}},
      {{"match", {{"method", 50300}, {"signature", 33}}}, {"answer", {{"result", {{"patch_id", 1234}}}}}},
      {{"match", {{"method", 50300}, {"signature", 44}}}, {"answer", {{"result", {{"patch_id", "1234"}}}}}},
      // Outside the int32 range: no patch of ours, neither wrapped nor converted.
      {{"match", {{"method", 50300}, {"signature", 55}}}, {"answer", {{"result", {{"patch_id", 1e300}}}}}},
      {{"match", {{"method", 50300}, {"signature", 66}}}, {"answer", {{"result", {{"patch_id", 4294968530LL}}}}}},
      {{"match", {{"method", 50300}, {"signature", 77}}}, {"answer", {{"result", {{"patch_id", -4294966062LL}}}}}},
  }));
  auto sdk = world.ReadySdk();
  PatchLogContext before{"GetStatePatch", "U", "T", std::nullopt, 1234, std::nullopt};
  // A call context set beforehand must survive the call. The per-signature context that adds
  // prod:11 is used only while the call runs.
  sdk->SetCallContext(before);
  LogCapture log;
  std::int32_t chosen = 0;
  EXPECT_TRUE(sdk->ProductIsAvailable(1234, "T", {{11, false}, {22, true}, {33, false}}, &chosen));
  EXPECT_EQ(chosen, 22);
  EXPECT_EQ(sdk->CallContext().ToString(), before.ToString());
  EXPECT_TRUE(log.Contains("[GetStatePatch|U|T, lib:1234, prod:11] API::GetLatestInstaller, download: no"));
  chosen = 0;
  EXPECT_FALSE(sdk->ProductIsAvailable(1234, "T", {{44, false}}, &chosen));
  EXPECT_EQ(chosen, 0);
  EXPECT_TRUE(log.Contains("ProductIsAvailable threw exception [type must be number, but is string]"));
  EXPECT_FALSE(sdk->ProductIsAvailable(1234, "T", {{55, false}, {66, false}, {77, false}}, &chosen));
  EXPECT_EQ(chosen, 0);
  // With no signatures to ask, the answer is false and nothing is chosen.
  EXPECT_FALSE(sdk->ProductIsAvailable(1234, "T", {}, &chosen));
}

TEST(OpswatSdkQueryTest, WebexPatchOfTheOtherArchitectureIsSkipped) {
  struct Case {
    bool is64Bit;
    std::string title;
    std::int32_t patchId;
    bool skipped;
  };
  // The title match ignores case, and "cisco webex" alone is enough. On 64-bit, patch 344 is
  // skipped and 98 is kept; on 32-bit it is the other way round. A title that is not Webex is
  // never skipped.
  const std::vector<Case> cases = {
      {true, "Cisco Webex Meetings", 344, true},  {true, "Cisco Webex Meetings", 98, false},
      {false, "Cisco Webex Meetings", 98, true},  {false, "Cisco Webex Meetings", 344, false},
      {true, "cisco webex", 344, true},           {true, "Zoom", 344, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " " + std::to_string(c.patchId) + (c.is64Bit ? " on 64-bit" : " on 32-bit"));
    SdkWorld world;
    world.systemInfo->is64Bit = c.is64Bit;
    EXPECT_EQ(world.MakeSdk()->IsPatchArchitectureSkipped(c.title, c.patchId), c.skipped);
  }
}

// The information request always asks with download 2 and the en-US language, and it points at the
// patches folder. background_patching follows the flag as 1 or 0, and patch_id is left out when it
// is 0.
TEST(OpswatSdkInstallerTest, InformationRequestCarriesTokenLanguageAndPatchId) {
  SdkWorld world;
  world.Rules(json::array({{{"match", {{"method", 50300}}}, {"answer", {{"result", {{"sha256", "ab"}}}}}}}));
  auto sdk = world.ReadySdk();
  world.ForgetRequests();
  std::string hash;
  ASSERT_TRUE(sdk->GetInstallerHash(4021, "P", 77, true, hash));
  EXPECT_EQ(hash, "ab");
  ASSERT_TRUE(sdk->GetInstallerHash(0, "P", 77, false, hash));
  const auto patches = fs::path(world.paths->ProgramDataPath()).string() + "/components/app-patching-ops/content/patches";
  EXPECT_EQ(world.InvokeRequests(),
            (std::vector<std::string>{
                R"({"input":{"background_patching":1,"download":2,"language":"en-US","method":50300,"patch_id":4021,"path":")" +
                    patches + R"(","signature":77,"token":"test-installer-token"}})",
                R"({"input":{"background_patching":0,"download":2,"language":"en-US","method":50300,"path":")" +
                    patches + R"(","signature":77,"token":"test-installer-token"}})"}));
}

TEST(OpswatSdkInstallerTest, TheFactoryTakesTheTokenFromTheSettingsInterface) {
  SdkWorld world;
  world.settings->installerDownloadToken = "token-from-settings";
  world.Rules(json::array({{{"match", {{"method", 50300}}}, {"answer", {{"result", {{"sha256", "ab"}}}}}}}));
  // The factory is used here instead of the world's helpers, to show that the token in the request
  // is read from the settings object.
  auto sdk = opswat_sdk::MakeOpswatSdk(world.paths, world.settings, world.systemInfo);
  ASSERT_TRUE(sdk->Initialize());
  world.ForgetRequests();
  std::string hash;
  ASSERT_TRUE(sdk->GetInstallerHash(0, "P", 77, false, hash));
  const auto requests = world.InvokeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0])["input"]["token"], "token-from-settings");
}

// Status 14 fails the call even though the answer carries a digest. The signal code ends with the
// signature and then the patch id, giving _77_9.
TEST(OpswatSdkInstallerTest, ValidationStatusFourteenFailsTheInformationCall) {
  SdkWorld world;
  world.Rules(json::array({{{"match", {{"method", 50300}}}, {"status", 14}, {"answer", {{"result", {{"sha256", "ab"}}}}}}}));
  auto sdk = world.ReadySdk();
  DistressSnapshot snapshot;
  std::string hash;
  EXPECT_FALSE(sdk->GetInstallerHash(9, "P", 77, false, hash));
  const auto errors = snapshot.Since(kDistressError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "KELTOPM_PATCH_VALIDATION_FAILED_77_9");
}

TEST(OpswatSdkInstallerTest, EveryValidationStatusThatGoesOnIsLogged) {
  struct Case {
    int status;
    std::string line;
  };
  // Statuses 0 and 15 both let the call go on, and each writes its own log line exactly once.
  const std::vector<Case> cases = {
      {0, "API::GetLatestInstaller: File validation succeeded"},
      {15, "API::GetLatestInstaller: Provider could not be validated because it has no support for it. Proceeding as "
           "normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SdkWorld world;
    world.Rules(json::array(
        {{{"match", {{"method", 50300}}}, {"status", c.status}, {"answer", {{"result", {{"sha256", "ab"}}}}}}}));
    auto sdk = world.ReadySdk();
    LogCapture log;
    std::string hash;
    EXPECT_TRUE(sdk->GetInstallerHash(9, "P", 77, false, hash));
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
  }
}

TEST(OpswatSdkInstallerTest, InstallerVerdictFollowsTheDigests) {
  struct Case {
    const char* why;
    json result;
    bool accepted;
    std::string line;
  };
  // The installer is accepted when its sha256 is one of the expected digests, which are logged
  // joined by commas. With no expected list it is accepted but logged as unverifiable. A rejection
  // also logs a hashsum mismatch line.
  const std::vector<Case> cases = {
      {"one digest matches", {{"expected_sha256", {"00", "ab"}}, {"sha256", "ab"}}, true,
       "Installer verification: success. Expected sha256: 00,ab, actual sha256: ab"},
      {"no digest matches", {{"expected_sha256", {"00"}}, {"sha256", "ab"}}, false,
       "Installer verification: failure. Expected sha256: 00, actual sha256: ab"},
      {"nothing to compare", {{"sha256", "ab"}}, true, "Not enough info to verify installer P."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    LogCapture log;
    EXPECT_EQ(opswat_sdk::VerifyInstallerObject({{"result", c.result}}, 77, "P", 9, PatchLogContext{}), c.accepted);
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    EXPECT_EQ(log.Count("Hashsum mismatch for P."), c.accepted ? 0 : 1);
  }
}

// Stands in for the cache-node client. It records each call's URL, folder and flags, and notes
// whether the folder already existed. On success it writes content into folder/fileName.
class RecordingHttpClient : public IHttpClient {
 public:
  std::string content;  // written as the downloaded file
  bool success = true;
  std::vector<std::string> urls;
  std::vector<fs::path> folders;
  int flags = -1;
  bool folderExisted = false;  // the destination folder was there when the client was asked
  FileDownloadResult Download(const std::string& url, const fs::path& folder, const std::string&,
                              const std::string& fileName, const std::string&, int cacheNodeFlags) override {
    urls.push_back(url);
    folders.push_back(folder);
    flags = cacheNodeFlags;
    folderExisted = fs::is_directory(folder);
    FileDownloadResult result;
    result.success = success;
    result.file_name = fileName;
    if (success) SdkWorld::Write(folder / fileName, content);
    return result;
  }
  bool IsCacheNodeClient() const override { return true; }
};

TEST(OpswatSdkInstallerTest, OwnDownloadsAreUsedOnlyAgainstADigestFromThePatchData) {
  const std::string good = "good installer";
  const std::string bad = "tampered installer";
  const auto goodSha = sha256_validator::StringSha256(good, "");
  struct Case {
    const char* why;
    std::string clientContent;
    json digests;  // "expected_sha256" of the information answer; null for none
    bool fellBack;
  };
  // The client's own download is kept only when its digest matches one of the expected digests
  // from the information answer, and upper-case digests match too. A differing digest or no digest
  // at all makes the SDK fall back to its download-1 request, which writes sdk-setup.exe.
  const std::vector<Case> cases = {
      {"digest matches", good, json::array({"0000", goodSha}), false},
      {"upper-case digest matches", good, json::array({[&] {
         auto upper = goodSha;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return upper;
       }()}), false},
      {"digest differs", bad, json::array({goodSha}), true},
      {"no digest", good, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SdkWorld world;
    json info = {{"url", "https://vendor.example/dl/setup.exe"}, {"patch_id", 9}};
    if (!c.digests.is_null()) info["expected_sha256"] = c.digests;
    // The fallback answer expects the good content's digest, so the file the SDK writes passes
    // verification.
    json downloaded = {{"expected_sha256", json::array({goodSha})}};
    world.Rules(json::array({
        {{"match", {{"method", 50300}, {"download", 2}}}, {"answer", {{"result", info}}}},
        {{"match", {{"method", 50300}, {"download", 1}}},
         {"write_file", {{"name", "sdk-setup.exe"}, {"content", good}}},
         {"answer", {{"result", downloaded}}}},
    }));
    auto sdk = world.ReadySdk();
    auto client = std::make_shared<RecordingHttpClient>();
    client->content = c.clientContent;
    sdk->SetHttpClient(client);
    LogCapture log;
    bool verified = false;
    std::string path;
    std::string expected;
    ASSERT_TRUE(sdk->DownloadInstaller(9, "P", 77, false, verified, path, expected, false));
    // Each own download asks the client to update only when the file time changes.
    EXPECT_EQ(client->flags, cache_node_flags::kUpdateIfFiletimeChange);
    EXPECT_TRUE(client->folderExisted) << "the client does not make the installer folder";
    EXPECT_EQ(log.Contains("falling back to opswat"), c.fellBack);
    // The own download keeps the file name from the URL's last segment, setup.exe.
    EXPECT_EQ(fs::path(path).filename(), c.fellBack ? "sdk-setup.exe" : "setup.exe");
    EXPECT_EQ(sha256_validator::FileSha256(path), goodSha);
    if (!c.fellBack) {
      EXPECT_TRUE(verified);
    } else {
      // After a fallback, the client's refused setup.exe must be gone from every folder under
      // patches.
      for (const auto& entry : fs::recursive_directory_iterator(world.patchesFolder)) {
        EXPECT_NE(entry.path().filename(), "setup.exe") << "the refused file is removed: " << entry.path();
      }
    }
  }
}

// Two runs fetching one installer from the cache nodes each fetch into a folder of their own,
// under the installer's own name, and the end of one run's apply leaves the other's file.
TEST(OpswatSdkInstallerTest, RunsSideBySideNeverShareOrRemoveAFetchedInstaller) {
  const std::string content = "good installer";
  const auto sha = sha256_validator::StringSha256(content, "");
  SdkWorld world;
  world.Rules(json::array({{{"match", {{"method", 50300}, {"download", 2}}},
                            {"answer",
                             {{"result",
                               {{"url", "https://vendor.example/dl/setup.exe"},
                                {"patch_id", 9},
                                {"expected_sha256", json::array({sha})}}}}}}}));
  // Both SDKs come from one world, so they share a single patches folder and differ only in their
  // work folders.
  std::unique_ptr<OpswatSdk> runs[] = {world.ReadySdk(), world.ReadySdk()};
  std::vector<std::string> installers;
  for (auto& sdk : runs) {
    auto client = std::make_shared<RecordingHttpClient>();
    client->content = content;
    sdk->SetHttpClient(client);
    bool verified = false;
    std::string path, expected;
    ASSERT_TRUE(sdk->DownloadInstaller(9, "P", 77, false, verified, path, expected, false));
    EXPECT_TRUE(verified);
    ASSERT_EQ(client->folders.size(), 1u);
    const auto folder = client->folders[0];
    EXPECT_EQ(folder.parent_path(), world.patchesFolder);
    // The work folder's name encodes this process id as its owner, which lets a cleanup tell a
    // live run's folder apart.
    EXPECT_EQ(work_names::WorkNameOwner(folder.filename().string()), static_cast<std::uint32_t>(::getpid()))
        << "a killed transfer leaves nothing that a later run cannot tell apart";
    EXPECT_EQ(fs::path(path), folder / "setup.exe") << "the installer keeps its name";
    installers.push_back(path);
  }
  EXPECT_NE(installers[0], installers[1]);
  // ApplyFinished on the first run removes only that run's folder. The second run's file stays
  // whole until its SDK is destroyed.
  runs[0]->ApplyFinished(false);
  EXPECT_FALSE(fs::exists(fs::path(installers[0]).parent_path()));
  ASSERT_TRUE(fs::exists(installers[1])) << "another run's installer stays";
  EXPECT_EQ(sha256_validator::FileSha256(installers[1]), sha);
  runs[1].reset();
  EXPECT_FALSE(fs::exists(fs::path(installers[1]).parent_path())) << "a run's folder goes with it";
}

// The end of an apply removes the SDK's own downloads as it always did (they tell no run from
// another) when written before the current second, and what runs that are gone left, but nothing
// under the working name of a live run.
TEST(OpswatSdkInstallerTest, ApplyCleanUpSparesOnlyTheWorkOfRunsStillGoing) {
  SdkWorld world;
  const auto live = std::string(work_names::kWorkNamePrefix) + std::to_string(::getpid()) + "-0123456789abcdef";
  const auto dead = std::string(work_names::kWorkNamePrefix) + "4194305-0123456789abcdef";
  // Written an hour ago, or within the clean-up's own second (set a minute ahead, so that the
  // test cannot cross into the next second before the clean-up reads the time).
  const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto thisSecond = fs::file_time_type::clock::now() + std::chrono::minutes(1);
  struct Row {
    fs::path file;
    fs::file_time_type written;
    bool stays;
  };
  // SDK files and folders older than the current second are removed, and files written this second
  // stay. A dead run's work folder goes, whether its file is complete or a .tmp. Anything named
  // after the live run stays, even when it is old, including a file that only starts with its work
  // name.
  const Row rows[] = {
      {world.patchesFolder / "sdk-setup.exe", earlier, false},
      {world.patchesFolder / "sdk-writing.exe", thisSecond, true},
      {world.patchesFolder / "sdk-folder" / "nested.msi", earlier, false},
      {world.patchesFolder / "sdk-folder" / "writing.msi", thisSecond, true},
      {world.patchesFolder / dead / "setup.exe", earlier, false},
      {world.patchesFolder / dead / "setup.exe.tmp", earlier, false},
      {world.patchesFolder / live / "setup.exe", earlier, true},
      {world.patchesFolder / live / "setup.exe.tmp", earlier, true},
      {world.patchesFolder / (live + "-cached.msi"), earlier, true},
  };
  for (const auto& row : rows) {
    SdkWorld::Write(row.file, "x");
    // Write sets the file time to now, so each row's time is set afterwards.
    fs::last_write_time(row.file, row.written);
  }
  auto sdk = world.ReadySdk();
  sdk->ApplyFinished(false);
  for (const auto& row : rows) EXPECT_EQ(fs::exists(row.file), row.stays) << row.file;
  // The dead run's folder itself is removed, not just the files inside it.
  EXPECT_FALSE(fs::exists(world.patchesFolder / dead));
}

// The user name and password in the URL are each replaced by ***, even with an IPv6 host in
// brackets. The password must not appear anywhere in the caching signal.
TEST(OpswatSdkInstallerTest, TheCachingSignalShowsTheUrlWithItsCredentialsMasked) {
  SdkWorld world;
  world.Rules(json::array({{{"match", {{"method", 50300}, {"download", 2}}},
                            {"answer", {{"result", {{"url", "https://user:pw1@[::1]/s.exe"}, {"patch_id", 9}}}}}}}));
  auto sdk = world.ReadySdk();
  auto client = std::make_shared<RecordingHttpClient>();
  // A failing client is what raises the caching signal, whose code ends in _77_9.
  client->success = false;
  sdk->SetHttpClient(client);
  DistressSnapshot snapshot;
  bool verified = false;
  std::string path, expected;
  sdk->DownloadInstaller(9, "P", 77, false, verified, path, expected, false);
  const auto errors = snapshot.Since(kDistressError);
  const auto caching = std::find_if(errors.begin(), errors.end(),
                                    [](const auto& signal) { return signal.code == "KELTOPM_INSTALLER_CACHING_77_9"; });
  ASSERT_NE(caching, errors.end());
  EXPECT_NE(caching->message.find("Cannot download url https://***:***@[::1]/s.exe from caching"), std::string::npos)
      << caching->message;
  EXPECT_EQ(caching->message.find("pw1"), std::string::npos) << caching->message;
}

// With no HTTP client set, the SDK's own download is checked against the expected digest. When it
// fails, the call returns false and still hands back the expected text.
TEST(OpswatSdkInstallerTest, SdkDownloadThatFailsTheDigestIsRefused) {
  SdkWorld world;
  world.Rules(json::array({{{"match", {{"method", 50300}, {"download", 1}}},
                            {"write_file", {{"name", "x.exe"}, {"content", "abc"}}},
                            {"answer", {{"result", {{"expected_sha256", "0011"}}}}}}}));
  auto sdk = world.ReadySdk();
  bool verified = false;
  std::string path, expected;
  EXPECT_FALSE(sdk->DownloadInstaller(9, "P", 77, false, verified, path, expected, true));
  EXPECT_EQ(expected, "0011");
}

// The installer path comes from the SDK's answer; a file elsewhere is never taken, even when its
// digest matches.
TEST(OpswatSdkInstallerTest, SdkDownloadOutsideTheInstallerFolderIsRefused) {
  const std::string content = "a file that is not the SDK's download";
  const auto sha = sha256_validator::StringSha256(content, "");
  struct Case {
    const char* why;
    std::function<fs::path(const SdkWorld&)> place;  // writes the file, gives the answer's path
  };
  // Each case points the answer's path outside the patches folder: directly, through '..', or
  // through a link inside the folder. The digest matches every time, so only the location check
  // can refuse the file.
  const Case cases[] = {
      {"another folder",
       [&](const SdkWorld& world) {
         SdkWorld::Write(world.dataFolder / "other.exe", content);
         return world.dataFolder / "other.exe";
       }},
      {"out through '..'",
       [&](const SdkWorld& world) {
         SdkWorld::Write(world.dataFolder / "other.exe", content);
         fs::create_directories(world.patchesFolder);
         return world.patchesFolder / ".." / "data" / "other.exe";
       }},
      {"a link out of the folder",
       [&](const SdkWorld& world) {
         SdkWorld::Write(world.dataFolder / "other.exe", content);
         fs::create_directories(world.patchesFolder);
         fs::create_symlink(world.dataFolder / "other.exe", world.patchesFolder / "setup.exe");
         return world.patchesFolder / "setup.exe";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SdkWorld world;
    const auto path = c.place(world);
    world.Rules(json::array({{{"match", {{"method", 50300}, {"download", 1}}},
                              {"answer", {{"result", {{"path", path.string()}, {"expected_sha256", json::array({sha})}}}}}}}));
    auto sdk = world.ReadySdk();
    LogCapture log;
    bool verified = false;
    std::string installerPath, expected;
    EXPECT_FALSE(sdk->DownloadInstaller(9, "P", 77, false, verified, installerPath, expected, true));
    EXPECT_EQ(installerPath, "");
    EXPECT_TRUE(log.Contains("lies outside the installer folder")) << log.Text();
    // A refused file is not deleted, because it does not belong to the installer folder.
    EXPECT_TRUE(fs::exists(world.dataFolder / "other.exe"));
  }
}

TEST(OpswatSdkInstallTest, ForceCloseRetryAndDistressSignalsFollowTheOutcomeTable) {
  struct Case {
    const char* why;
    bool background;
    bool force;
    std::vector<int> statuses;  // of the install requests, in order
    bool installed;
    std::vector<std::string> forceFlags;  // "force_close/background_patching" of each request sent
    int severity;                         // of the one signal raised; -1 for none
    std::string code;
  };
  // A background install is sent first with force_close 0. When it fails with -1030 and forcing is
  // allowed, it is retried once in the foreground with force_close 1. A foreground install with
  // force sends force_close 1 at once, and its -1030 raises a warning about the product that
  // cannot be closed instead of the error.
  const std::vector<Case> cases = {
      {"success", false, true, {0}, true, {"1/0"}, -1, ""},
      {"background first, retry with force", true, true, {-1030, 0}, true, {"0/1", "1/0"}, -1, ""},
      {"retry fails", true, true, {-1030, -1030}, false, {"0/1", "1/0"}, kDistressError,
       "KELTOPM_INSTALL_FROM_FILES_FAILED_77_9"},
      {"background, other failure", true, true, {-5}, false, {"0/1"}, kDistressError,
       "KELTOPM_INSTALL_FROM_FILES_FAILED_77_9"},
      {"background without force", true, false, {-1030}, false, {"0/1"}, kDistressError,
       "KELTOPM_INSTALL_FROM_FILES_FAILED_77_9"},
      {"cannot close", false, true, {-1030}, false, {"1/0"}, kDistressWarn,
       "KELTOPM_INSTALL_FROM_FILES_FAILED_CANNOT_TERMINATE_PRODUCT_77_9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SdkWorld world;
    json rules = json::array();
    for (const int status : c.statuses) {
      // There is one rule per expected request, each limited by times to a single use and listed
      // in the order of the statuses.
      json rule = {{"match", {{"method", 50301}}}, {"status", status}, {"times", 1}};
      rule["answer"] = status >= 0 ? json{{"result", {{"require_restart", 1}, {"patch_id", 9}}}}
                                   : Error("WAAPI_ERROR_CANNOT_CLOSE");
      rules.push_back(rule);
    }
    world.Rules(rules);
    auto sdk = world.ReadySdk();
    world.ForgetRequests();
    DistressSnapshot snapshot;
    bool restart = false, cannotTerminate = false;
    EXPECT_EQ(sdk->InstallFromFiles(9, "P", 77, c.force, "/x/setup.exe", &restart, &cannotTerminate, true, c.background),
              c.installed);
    std::vector<std::string> flags;
    for (const auto& text : world.InvokeRequests()) {
      const auto input = json::parse(text)["input"];
      flags.push_back(std::to_string(input["force_close"].get<int>()) + "/" +
                      std::to_string(input["background_patching"].get<int>()));
    }
    EXPECT_EQ(flags, c.forceFlags);
    // Every success answer asks for a restart, so restart is set exactly when the install
    // succeeded.
    EXPECT_EQ(restart, c.installed);
    std::vector<DistressSignal> raised;
    // Signals of every severity are gathered, so the no-signal cases prove that nothing at all was
    // raised.
    for (int severity : {kDistressInternal, kDistressWarn, kDistressError}) {
      for (auto& s : snapshot.Since(severity)) raised.push_back(s);
    }
    if (c.severity < 0) {
      EXPECT_TRUE(raised.empty());
    } else {
      ASSERT_EQ(snapshot.Since(c.severity).size(), 1u);
      EXPECT_EQ(snapshot.Since(c.severity)[0].code, c.code);
    }
  }
}

TEST(OpswatSdkInstallTest, RequestTextAndAnswerReading) {
  SdkWorld world;
  world.Rules(json::array({
      {{"match", {{"method", 50301}, {"signature", 1}}}, {"answer", {{"result", {{"require_restart", true}, {"patch_id", 9}}}}}},
      {{"match", {{"method", 50301}, {"signature", 2}}}, {"answer", {{"result", {{"require_restart", 0}, {"patch_id", 8}}}}}},
      {{"match", {{"method", 50301}, {"signature", 3}}}, {"answer", {{"result", {{"require_restart", 1}}}}}},
  }));
  auto sdk = world.ReadySdk();
  world.ForgetRequests();
  DistressSnapshot snapshot;
  bool restart = true, cannot = true;
  EXPECT_TRUE(sdk->InstallFromFiles(9, "P", 1, false, "/p/s.exe", &restart, &cannot, true, false));
  EXPECT_FALSE(restart);  // a JSON true is not the integer 1
  EXPECT_EQ(world.InvokeRequests()[0],
            R"({"input":{"background_patching":0,"force_close":0,"method":50301,"patch_id":9,"path":"/p/s.exe","signature":1}})");
  EXPECT_TRUE(sdk->InstallFromFiles(9, "P", 2, false, "/p/s.exe", &restart, &cannot, true, false));
  ASSERT_EQ(snapshot.Since(kDistressInternal).size(), 1u);
  // An answer that names another patch id still counts as success, but it raises an internal
  // signal carrying the signature and the expected id.
  EXPECT_EQ(snapshot.Since(kDistressInternal)[0].code, "KELTOPM_UNEXPECTED_2_PATCHID_9");
  // A missing patch_id fails the call.
  EXPECT_FALSE(sdk->InstallFromFiles(9, "P", 3, false, "/p/s.exe", &restart, &cannot, true, false));
  EXPECT_TRUE(restart);  // read before the missing patch id threw
}

TEST(OpswatSdkBuffersTest, EveryAnswerBufferIsGivenBack) {
  SdkWorld world;
  // The answers are a null buffer, text that is not JSON, a version number where text is read, and
  // a proper version. Signature 5 has no rule at all.
  world.Rules(json::array({
      {{"match", {{"method", 100}, {"signature", 1}}}, {"null", true}},
      {{"match", {{"method", 100}, {"signature", 2}}}, {"raw", "not json"}},
      {{"match", {{"method", 100}, {"signature", 3}}}, {"answer", {{"result", {{"version", 5}}}}}},
      {{"match", {{"method", 100}, {"signature", 4}}}, {"answer", {{"result", {{"version", "1.2.3"}}}}}},
  }));
  {
    auto sdk = world.ReadySdk();
    EXPECT_EQ(sdk->GetProductVersion(9, "P", 1), "");
    EXPECT_EQ(sdk->GetProductVersion(9, "P", 2), "");
    EXPECT_THROW(sdk->GetProductVersion(9, "P", 3), json::type_error);
    EXPECT_EQ(sdk->GetProductVersion(9, "P", 4), "1.2.3");
    EXPECT_EQ(sdk->GetProductVersion(9, "P", 5), "");
    EXPECT_TRUE(sdk->Shutdown());
    EXPECT_EQ(sdk->State(), 0);
  }
  const auto counts = world.Allocations();
  EXPECT_GT(counts["allocated"].get<int>(), 5);
  EXPECT_EQ(counts["allocated"], counts["freed"]);
}

}  // namespace
}  // namespace halvo
