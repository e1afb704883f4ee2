#include "patchers/winget/winget_sdk.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logger/log_pieces.h"
#include "common/monitoring/distress_monitor.h"
#include "common/utility/json_utils.h"
#include "support/deep_json.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/winget_standin_folder.h"

namespace halvo {
namespace {

using nlohmann::json;

const std::vector<DistressSignal>& Errors() { return DistressMonitor::Instance().List(kDistressError); }

class WingetSdkTest : public testing::Test {
 protected:
  test::TempFolder temp_;
  test::WingetStandinFolder standin_{temp_.Path(), HALVO_WINGET_STANDIN_PATH};
};

TEST_F(WingetSdkTest, MissingLibraryIsOneDistressSignalAndEveryCallAnswersCode7) {
  test::LogCapture log;
  const auto before = Errors().size();
  auto sdk = winget_sdk::MakeWingetSdk(temp_.Path() / "absent" / "WindowsPackageManager.dll");
  ASSERT_EQ(Errors().size(), before + 1);
  EXPECT_EQ(Errors().back().code, "WINGET_LOAD_API_FAILED");
  EXPECT_EQ(Errors().back().message, "Loadlibrary [WindowsPackageManager.dll] failed: [126] ");

  for (int i = 0; i < 2; ++i) {
    const auto response = sdk->Invoke(R"({"command":"list","arguments":[]})", false);
    EXPECT_EQ(response.code, 7);
    EXPECT_EQ(response.message, "Failed to load winget library.");
    EXPECT_TRUE(response.response.empty());
    EXPECT_TRUE(response.logPath.empty());
  }
  EXPECT_EQ(log.Count("Library function not loaded"), 2);
  EXPECT_EQ(Errors().size(), before + 1);
}

TEST_F(WingetSdkTest, MissingInvokeEntryPointIsNamedAndFreeIsNotLookedFor) {
  test::TempFolder other;
  test::WingetStandinFolder noInvoke(other.Path(), HALVO_WINGET_STANDIN_NO_INVOKE_PATH);
  const auto before = Errors().size();
  auto sdk = winget_sdk::MakeWingetSdk(noInvoke.LibraryPath());
  ASSERT_EQ(Errors().size(), before + 1);
  EXPECT_EQ(Errors().back().message, "Failed to get library function pointer [KeltoWingetInvoke], error: [127]");
  EXPECT_EQ(sdk->Invoke("{}", false).code, 7);
  EXPECT_TRUE(noInvoke.Requests().empty());
}

TEST_F(WingetSdkTest, CallOutcomesFollowTheCallCodeAndTheResponsesError) {
  struct Case {
    json answer;
    std::int32_t code;
    std::string message;
    bool responseKept;
    bool hasLogPath;
    const char* why;
  };
  const Case cases[] = {
      {json{{"result", 0}}, 0, "", false, false, "no response at all"},
      {json{{"result", 0}, {"response", {{"products", json::array()}}}}, 0, "", true, false, "plain success"},
      {json{{"result", 0}, {"response", {{"error", {{"code", 5}, {"message", "busy"}}}}}}, 5, "busy", true, false,
       "success call carrying an error keeps the response"},
      {json{{"result", 3}, {"response", {{"note", "x"}}}, {"logLines", {"l"}}}, 3, "", false, true,
       "failed call without error: its code, no response, the log path kept"},
      {json{{"result", 3}, {"response", {{"error", {{"code", 9}, {"message", "why"}}}}}}, 9, "why", false, false,
       "failed call with error: the error wins"},
  };
  auto sdk = winget_sdk::MakeWingetSdk(standin_.LibraryPath());
  int calls = 0;
  for (const auto& c : cases) {
    standin_.WriteScenario(json{{"list", c.answer}});
    const auto response = sdk->Invoke(R"({"arguments":[],"command":"list"})", false);
    ++calls;
    EXPECT_EQ(response.code, c.code) << c.why;
    EXPECT_EQ(response.message, c.message) << c.why;
    EXPECT_EQ(!response.response.empty(), c.responseKept) << c.why;
    EXPECT_EQ(!response.logPath.empty(), c.hasLogPath) << c.why;
    const auto counters = standin_.Counters();
    EXPECT_EQ(counters["freeCalls"], calls) << c.why << ": free is called once per call, empty pointer too";
    EXPECT_EQ(counters["allocated"], counters["released"]) << c.why;
  }
}

TEST_F(WingetSdkTest, ResponsesThatCannotBeReadStillGoBackToTheLibrary) {
  auto sdk = winget_sdk::MakeWingetSdk(standin_.LibraryPath());
  const json answers[] = {
      json{{"responseText", "not json"}},
      json{{"responseText", R"({"logPath": 5})"}},
      json{{"responseText", R"({"error": {"code": "x", "message": "m"}})"}},
  };
  int calls = 0;
  for (const auto& answer : answers) {
    standin_.WriteScenario(json{{"install", answer}});
    EXPECT_THROW(sdk->Invoke(R"({"arguments":[],"command":"install"})", false), json::exception) << answer;
    ++calls;
    const auto counters = standin_.Counters();
    EXPECT_EQ(counters["freeCalls"], calls);
    EXPECT_EQ(counters["released"], counters["allocated"]);
  }
  EXPECT_THROW(sdk->Invoke("not a request", false), json::exception);
  EXPECT_EQ(standin_.Requests().size(), 3u) << "a request that is not JSON never reaches the library";

  // Refused as text that is not JSON is, before it is written to the log (which walks it
  // recursively and indents every level).
  standin_.WriteScenario(
      json{{"install", {{"responseText", test::DeeplyNested(json_utils::kMaxDocumentNesting + 1)}}}});
  test::LogCapture log;
  EXPECT_THROW(sdk->Invoke(R"({"arguments":[],"command":"install"})", false), std::runtime_error);
  EXPECT_FALSE(log.Contains("Response: '"));
  const auto counters = standin_.Counters();
  EXPECT_EQ(counters["freeCalls"], calls + 1);
  EXPECT_EQ(counters["released"], counters["allocated"]);
}

TEST_F(WingetSdkTest, MaskingHidesCredentialsInTheLogButNotInTheRequest) {
  standin_.WriteScenario(json{{"settings", {{"response", {{"echo", "http://user:secret@proxy:3128"}}}}}});
  auto sdk = winget_sdk::MakeWingetSdk(standin_.LibraryPath());
  const std::string request = R"({"arguments":["set","DefaultProxy","http://user:secret@proxy:3128"],"command":"settings"})";

  test::LogCapture masked;
  EXPECT_EQ(sdk->Invoke(request, true).code, 0);
  EXPECT_FALSE(masked.Contains("secret"));
  EXPECT_TRUE(masked.Contains("http://***:***@proxy:3128"));
  EXPECT_TRUE(masked.Contains("Request: '{\n  \"arguments\": ["));
  ASSERT_EQ(standin_.Requests().size(), 1u);
  EXPECT_EQ(standin_.Requests()[0], request);

  // Without the flag the log is masked all the same, as every log line is.
  test::LogCapture plain;
  sdk->Invoke(request, false);
  EXPECT_FALSE(plain.Contains("secret"));
  EXPECT_TRUE(plain.Contains("Response: '"));
}

TEST_F(WingetSdkTest, AResponseLargerThanOneLogRecordIsLoggedInPieces) {
  json products = json::array();
  for (int i = 0; i < 40'000; ++i) products.push_back(json{{"id", "Vendor.Product" + std::to_string(i)}});
  standin_.WriteScenario(json{{"list", {{"response", {{"products", products}}}}}});
  auto sdk = winget_sdk::MakeWingetSdk(standin_.LibraryPath());
  test::LogCapture log;
  const auto response = sdk->Invoke(R"({"arguments":[],"command":"list"})", false);
  ASSERT_EQ(response.code, 0);
  ASSERT_GT(response.response.size(), logger::kMaxLogRecordBytes);
  const auto text = log.Text();
  EXPECT_EQ(log.Count("Response: '{"), 1);
  EXPECT_NE(text.find("\"Vendor.Product0\""), std::string::npos);
  EXPECT_NE(text.find("\"Vendor.Product39999\""), std::string::npos) << "nothing of the response is lost";
  EXPECT_NE(text.find("}'"), std::string::npos) << "the last piece closes the quote";
}

}  // namespace
}  // namespace halvo
