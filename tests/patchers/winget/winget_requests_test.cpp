#include "patchers/winget/winget_requests.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"

namespace halvo::winget {
namespace {

using nlohmann::json;

Patch WingetPatchFor(InstallScope scope, Architecture arch) {
  Patch patch;
  patch.id = "uid-1";
  patch.libraryPatchId = "Vendor.App";
  patch.availableVersion = "2.5.1";
  patch.scope = static_cast<int>(scope);
  patch.architecture = static_cast<int>(arch);
  return patch;
}

TEST(WingetRequestsTest, RequestsAreCompactSortedAndByteExact) {
  const std::string installPrefix =
      R"({"arguments":["--exact","--id","Vendor.App","--version","2.5.1","--silent","--accept-package-agreements",)"
      R"("--accept-source-agreements","--force")";
  struct Case {
    std::string request;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {requests::BuildInstallRequest(WingetPatchFor(InstallScope::Machine, Architecture::X64)),
       installPrefix + R"(,"--scope","machine","--architecture","X64"],"command":"install"})",
       "machine scope and a named architecture add four arguments"},
      {requests::BuildInstallRequest(WingetPatchFor(InstallScope::User, Architecture::Neutral)),
       installPrefix + R"(],"command":"install"})", "user scope and a neutral architecture add nothing"},
      {requests::BuildInstallRequest(WingetPatchFor(InstallScope::None, Architecture::Arm64)),
       installPrefix + R"(,"--architecture","Arm64"],"command":"install"})", "architecture only"},
      {requests::BuildInstallRequest(WingetPatchFor(InstallScope::Machine, Architecture::Unknown)),
       installPrefix + R"(,"--scope","machine"],"command":"install"})", "scope only"},
      {requests::BuildListRequest({}, false), R"({"arguments":["--accept-source-agreements","--details"],"command":"list"})",
       "no ids: no filters"},
      {requests::BuildListRequest({"B.Pkg", "A.Pkg"}, true),
       R"({"arguments":["--accept-source-agreements","--details","--scope","machine"],"command":"list",)"
       R"("filters":{"products":["A.Pkg","B.Pkg"]}})",
       "ids sorted, machine scope as the system account"},
      {requests::BuildSettingsRequest(""), R"({"arguments":["reset","DefaultProxy"],"command":"settings"})",
       "no proxy resets"},
      {requests::BuildSettingsRequest("http://u:p@proxy:8080"),
       R"({"arguments":["set","DefaultProxy","http://u:p@proxy:8080"],"command":"settings"})", "a proxy is set"},
      {requests::BuildUpgradeRequest(false),
       R"({"arguments":["--all","--silent","--accept-package-agreements","--accept-source-agreements",)"
       R"("--disable-interactivity","--scope","machine"],"command":"upgrade"})",
       "upgrade ends with the machine scope"},
      {requests::BuildUpgradeRequest(true),
       R"({"arguments":["--all","--silent","--accept-package-agreements","--accept-source-agreements",)"
       R"("--disable-interactivity","--scope","machine","--include-unknown"],"command":"upgrade"})",
       "include-unknown comes last"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.request, c.expected) << c.why;
}

TEST(WingetRequestsTest, NonAsciiTextStaysUtf8) {
  auto patch = WingetPatchFor(InstallScope::User, Architecture::Unknown);
  patch.libraryPatchId = "Vendor.Ünïcode";
  const auto request = requests::BuildInstallRequest(patch);
  EXPECT_NE(request.find("Vendor.Ünïcode"), std::string::npos);
  EXPECT_EQ(request.find("\\u"), std::string::npos);
}

TEST(WingetResponsesTest, ProductsAreReadFromArraysAndObjects) {
  const auto answer = json::parse(R"({"products": [
      {"id": "A", "installedVersion": "1.0", "availableVersion": "", "arch": "x64", "scope": "Machine"},
      {"id": "A", "installedVersion": "1.0", "availableVersion": "2.0", "arch": "ARM64", "scope": "user"},
      {"id": "B", "installedVersion": "3", "availableVersion": "4", "arch": "sparc", "scope": ""}]})");
  const auto table = responses::ParseProducts(answer);
  EXPECT_EQ(table.RecordCount(), 3u);
  ASSERT_EQ(table.Find("A").size(), 2u);
  EXPECT_EQ(table.Find("A")[0], (WingetProduct{"1.0", "", static_cast<int>(Architecture::X64),
                                               static_cast<int>(InstallScope::Machine)}));
  EXPECT_EQ(table.Find("A")[1].architecture, static_cast<int>(Architecture::Arm64));
  EXPECT_EQ(table.Find("B")[0].architecture, 0);
  EXPECT_TRUE(table.Find("C").empty());

  const auto asObject = json::parse(
      R"({"products": {"x": {"id": "X", "installedVersion": "1", "availableVersion": "", "arch": "", "scope": ""}}})");
  EXPECT_EQ(responses::ParseProducts(asObject).Find("X").size(), 1u);
}

TEST(WingetResponsesTest, MalformedProductsAndErrorsFailWithTheJsonLibrarysText) {
  struct Case {
    std::string answer;
    std::string fragment;
    const char* why;
  };
  const Case products[] = {
      {R"({"products":[{"id":"A","installedVersion":"1","availableVersion":"","arch":"x64"}]})", "scope",
       "a missing scope makes the answer unreadable"},
      {R"({"products":[{"id":5,"installedVersion":"1","availableVersion":"","arch":"x64","scope":""}]})",
       "type must be string, but is number", "a number as id"},
      {R"({"items":[]})", "products", "no products at all"},
  };
  for (const auto& c : products) {
    try {
      responses::ParseProducts(json::parse(c.answer));
      ADD_FAILURE() << c.why;
    } catch (const json::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << c.why << ": " << e.what();
    }
  }

  struct ErrorCase {
    std::string value;
    std::int32_t code;
    std::string message;
    std::string failure;  // empty: no failure expected
  };
  const ErrorCase errors[] = {
      {R"({"error":{"code":2.9,"message":"m"}})", 2, "m", ""},
      {R"({"error":{"code":true,"message":"m"}})", 1, "m", ""},
      // Fractions beyond the int32 range read as the x86-64 conversion does: still a failure.
      {R"({"error":{"code":-1.9783e22,"message":"m"}})", std::numeric_limits<std::int32_t>::min(), "m", ""},
      {R"({"error":{"code":2147483648.0,"message":"m"}})", std::numeric_limits<std::int32_t>::min(), "m", ""},
      {R"({"error":{"code":-2147483648.5,"message":"m"}})", std::numeric_limits<std::int32_t>::min(), "m", ""},
      {R"({"error":{"code":2147483647.9,"message":"m"}})", 2147483647, "m", ""},
      {R"({"error":{"code":-5,"message":""}})", -5, "", ""},
      {R"({"id":"A"})", 0, "", ""},
      {R"({})", 0, "", ""},
      {R"([1])", 0, "", ""},
      {R"({"error":{"code":"5","message":"m"}})", 0, "", "type must be number, but is string"},
      {R"({"error":{"code":5,"message":7}})", 0, "", "type must be string, but is number"},
      {R"({"error":{"code":5}})", 0, "", "message"},
      {R"({"error":"broken"})", 0, "", "string"},
  };
  for (const auto& c : errors) {
    if (c.failure.empty()) {
      const auto [code, message] = responses::ReadProductError(json::parse(c.value));
      EXPECT_EQ(code, c.code) << c.value;
      EXPECT_EQ(message, c.message) << c.value;
      continue;
    }
    try {
      responses::ReadProductError(json::parse(c.value));
      ADD_FAILURE() << c.value;
    } catch (const json::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << c.value << ": " << e.what();
    }
  }
}

TEST(WingetResponsesTest, NullAndEmptyAnswersAreUnusable) {
  for (const char* text : {"null", "{}", "[]"}) EXPECT_TRUE(responses::IsUnusable(json::parse(text))) << text;
  for (const char* text : {"{\"products\":[]}", "[0]", "0", "\"\""}) {
    EXPECT_FALSE(responses::IsUnusable(json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace halvo::winget
