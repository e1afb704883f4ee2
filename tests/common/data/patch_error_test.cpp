/*
 * Checks the two code tables in patch_error. The first maps product error codes to messages. The
 * second maps SDK result codes to a short id and a description. It also checks how both forms
 * convert to and from JSON. The SDK checks list every code expected to have a row, grouped by the
 * rule that builds its short id, and check that codes in the gaps fall back to a fixed unknown
 * result. Reading JSON is checked for stoi-like code parsing, for logging on a bad code and for
 * the type errors it raises.
 */
#include "common/data/patch_error.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace halvo {
namespace {

using nlohmann::json;

TEST(PatchErrorTest, CodeTableMessages) {
  struct Case {
    std::int32_t code;
    const char* message;
  };
  // Codes 10 to 15 and 26 have no entry, and they give the same fallback text as unknown
  // negatives.
  const Case cases[] = {
      {0, "Success"},
      {1, "Failed to open parameters storage."},
      {2, "Failed to read json policy."},
      {3, "Failed to hash policy."},
      {4, "Failed to parse json policy."},
      {5, "Failed to validate json policy."},
      {6, "Products not found in policy storage."},
      {7, "Failed to load winget library."},
      {8, "Failed to read json OS config."},
      {9, "Failed to read hash OS config."},
      {10, "Unknown Error Code"},
      {12, "Unknown Error Code"},
      {15, "Unknown Error Code"},
      {16, "Failed to parse json OS config."},
      {17, "Failed to validate json OS config."},
      {18, "Product missing catalog definition file."},
      {19, "Timeout while applying patch or installed"},
      {20, "Unable to retrieve dnf plugin directory, please check if dnf plugins are enabled."},
      {21, "Failed to create dnf plugin, please check if dnf plugins are enabled."},
      {22, "Failed to create or validate yum plugin, please check if yum plugins are enabled."},
      {23, "Failed to process SUSE scan output."},
      {24, "Failed to download patch."},
      {25, "Unable to retrieve dnf4 path"},
      {26, "Unknown Error Code"},
      {-1, "Unknown Error Code"},
      {-1978334973, "Unable to close the product"},
      {-1978334967, "Reboot required to finish installation"},
      {-1978334968, "Unknown Error Code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(patch_error::ErrorMessage(c.code), c.message);
  }
  // The length check pins the message exactly: 41 characters, with nothing added after the text.
  EXPECT_EQ(patch_error::ErrorMessage(19).size(), 41u);
}

TEST(PatchErrorTest, LargeCodesAreTheUnsignedValuesReadAsSigned) {
  // 2316632323 read as a signed 32-bit value is 2316632323 - 4294967296 = -1978334973, the code
  // used in the message table.
  EXPECT_EQ(patch_error::kUnableToCloseProduct, static_cast<std::int32_t>(2316632323u));
  EXPECT_EQ(patch_error::kRebootRequired, static_cast<std::int32_t>(2316632329u));
}

TEST(PatchErrorTest, ConstructorsTakeTheTableMessageOnlyWhenNoneIsGiven) {
  // With only a code, the message is filled from the table.
  const PatchError fromCode(7);
  EXPECT_EQ(fromCode.code, 7);
  EXPECT_EQ(fromCode.message, "Failed to load winget library.");

  const PatchError given(7, "custom");
  EXPECT_EQ(given.message, "custom");

  const PatchError none;
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.message, "");
}

TEST(PatchErrorTest, JsonFormHoldsCodeAsNumberAndMessage) {
  // Unlike the SDK form, this JSON keeps the code as a number.
  EXPECT_EQ(patch_error::ToJson(PatchError(3)).dump(), R"({"code":3,"message":"Failed to hash policy."})");
  EXPECT_EQ(patch_error::ToJson(PatchError(-1978334967, "x")).dump(), R"({"code":-1978334967,"message":"x"})");
}

TEST(SdkResultTest, TellingRows) {
  struct Case {
    std::int32_t code;
    const char* shortId;
    const char* description;
  };
  // Non-negative codes use their digits as the short id. HTTP codes such as -404 drop the sign.
  // Other negative codes get a KPM- prefix on their absolute value.
  const Case cases[] = {
      {0, "0", "Succeeded"},
      {10, "10", "Succeeded but requires restart"},
      {200, "200", "HTTP ok"},
      {1003, "1003", "Product restart required"},
      {1004, "1004", "Partially installed; product restart required"},
      {14, "14", "Succeeded but validation failed"},
      {15, "15", "Succeeded but cannot validate"},
      {-1, "KPM-1", "Unknown failure"},
      {-5, "KPM-5", "API not initialized"},
      {-17, "KPM-17", "No connection"},
      {-40, "KPM-40", "Uninstall timeout"},
      {-49, "KPM-49", "Thread timeout"},
      {-57, "KPM-57", "Resource in use"},
      {-404, "404", "HTTP not found"},
      {-503, "503", "HTTP service unavailable"},
      {-1030, "KPM-1030", "Cannot close application"},
      {-1034, "KPM-1034", "Installation failed"},
      {-1041, "KPM-1041", "Another MSI installation process running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(patch_error::LookupSdkResult(c.code), (SdkResultInfo{c.code, c.shortId, c.description}));
  }
}

// Pushes every code from from to to, both included, counting up or down. For example, (-1, -65)
// pushes 65 codes. The loop stops on equality, so to must be reachable from from in steps of one.
void AddRange(std::vector<std::int32_t>& codes, std::int32_t from, std::int32_t to) {
  const int step = from <= to ? 1 : -1;
  for (std::int32_t code = from;; code += step) {
    codes.push_back(code);
    if (code == to) break;
  }
}

// Every code with a row, grouped by the rule that forms its short id.
struct CodeGroup {
  // Every code in this group expects its short id to come from the function below.
  std::vector<std::int32_t> codes;
  // The lambdas in KnownCodeGroups capture nothing, so they convert to this plain function
  // pointer.
  std::string (*shortId)(std::int32_t);
};

std::vector<CodeGroup> KnownCodeGroups() {
  const auto digits = [](std::int32_t code) { return fmt::format("{}", code); };
  const auto absoluteDigits = [](std::int32_t code) { return fmt::format("{}", std::abs(code)); };
  const auto kpm = [](std::int32_t code) { return fmt::format("KPM-{}", std::abs(code)); };

  CodeGroup success{{}, digits};
  AddRange(success.codes, 0, 15);
  AddRange(success.codes, 200, 201);
  AddRange(success.codes, 203, 206);
  AddRange(success.codes, 1000, 1004);
  success.codes.push_back(2000);
  AddRange(success.codes, 5000, 5006);

  CodeGroup general{{}, kpm};
  AddRange(general.codes, -1, -65);

  CodeGroup http{{}, absoluteDigits};
  AddRange(http.codes, -300, -305);
  http.codes.push_back(-307);
  AddRange(http.codes, -400, -401);
  AddRange(http.codes, -403, -417);
  AddRange(http.codes, -500, -506);

  CodeGroup patching{{}, kpm};
  AddRange(patching.codes, -1000, -1023);
  AddRange(patching.codes, -1026, -1031);
  AddRange(patching.codes, -1033, -1034);
  AddRange(patching.codes, -1036, -1041);

  // Group sizes: success 16+2+4+5+1+7 = 35, general 65, http 6+1+2+15+7 = 31, patching 24+6+2+6 =
  // 38, for 169 in all.
  return {success, general, http, patching};
}

TEST(SdkResultTest, EveryListedCodeHasARowWithTheShortIdOfItsRule) {
  std::set<std::string> descriptions;
  std::size_t rows = 0;
  for (const auto& group : KnownCodeGroups()) {
    for (const std::int32_t code : group.codes) {
      SCOPED_TRACE(code);
      const SdkResultInfo info = patch_error::LookupSdkResult(code);
      EXPECT_EQ(info.code, code);
      EXPECT_EQ(info.shortId, group.shortId(code));
      EXPECT_FALSE(info.description.empty());
      EXPECT_NE(info.description, "Unknown Error");
      descriptions.insert(info.description);
      ++rows;
    }
  }
  EXPECT_EQ(rows, 169u);
  // A set the size of the row count means no two rows share a description.
  EXPECT_EQ(descriptions.size(), rows) << "each row describes its own result";
}

TEST(SdkResultTest, CodesWithoutARowFallBackToUnknown) {
  // These lie just outside each listed range, so a table that is off by one at either edge fails
  // here.
  const std::int32_t gaps[] = {16, 202, 207, 999, 1005, 1999, 2001, 4999, 5007, -66, -299, -306,
                               -308, -402, -418, -499, -507, -999, -1024, -1025, -1032, -1035, -1042};
  for (const std::int32_t code : gaps) {
    SCOPED_TRACE(code);
    // The fallback keeps the asked-for code but uses a fixed short id and description.
    EXPECT_EQ(patch_error::LookupSdkResult(code), (SdkResultInfo{code, "KPM-Unknown", "Unknown Error"}));
  }
  // -302 sits inside the HTTP range, so the gap list above does not cover it by accident.
  EXPECT_EQ(patch_error::LookupSdkResult(-302).shortId, "302");
}

TEST(SdkResultTest, JsonFormHoldsCodeAsDecimalText) {
  EXPECT_EQ(patch_error::SdkResultToJson(patch_error::LookupSdkResult(0)).dump(),
            R"({"code":"0","key":"0","message":"Succeeded"})");
  // The key is the short id, so for -1034 code and key differ.
  EXPECT_EQ(patch_error::SdkResultToJson(patch_error::LookupSdkResult(-1034)).dump(),
            R"({"code":"-1034","key":"KPM-1034","message":"Installation failed"})");
}

TEST(SdkResultTest, OutParameterFormWritesTheSameObject) {
  json out = json::array();
  sdk_result_info::ToJson(out, patch_error::LookupSdkResult(-1030));
  EXPECT_EQ(out, patch_error::SdkResultToJson(patch_error::LookupSdkResult(-1030)));
}

TEST(SdkResultTest, JsonFormReadsBackWhatWasWritten) {
  // The sample covers each short-id rule and one gap code, so the unknown fallback also survives
  // the round trip.
  for (const std::int32_t code : {0, 10, -17, -404, -1041, -1024}) {
    SCOPED_TRACE(code);
    const SdkResultInfo written = patch_error::LookupSdkResult(code);
    SdkResultInfo read{99, "old", "old"};
    patch_error::SdkResultFromJson(patch_error::SdkResultToJson(written), read);
    EXPECT_EQ(read, written);
  }
}

TEST(SdkResultTest, ReadingConvertsCodeTextLikeStoi) {
  struct Case {
    json input;
    std::int32_t expectedCode;
    const char* why;
  };
  // The code text is parsed like std::stoi: leading blanks and a sign are accepted and trailing
  // text is dropped. No digits, an out-of-range value, or a code that is not a string leaves the
  // old code in place.
  const Case cases[] = {
      {json{{"code", "12abc"}}, 12, "trailing letters are ignored"},
      {json{{"code", "  -7"}}, -7, "leading white space and sign"},
      {json{{"code", "+8"}}, 8, "plus sign"},
      {json{{"code", "2147483647"}}, 2147483647, "largest int"},
      {json{{"code", "abc"}}, 99, "no digits keeps the old code"},
      {json{{"code", ""}}, 99, "empty text keeps the old code"},
      {json{{"code", "2147483648"}}, 99, "out of range keeps the old code"},
      {json{{"code", 5}}, 99, "a number is not a text"},
      {json{{"code", nullptr}}, 99, "null is not a text"},
      {json{{"key", "k"}}, 99, "absent code keeps the old code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SdkResultInfo info{99, "old", "old"};
    patch_error::SdkResultFromJson(c.input, info);
    EXPECT_EQ(info.code, c.expectedCode);
  }
}

TEST(SdkResultTest, ReadingABadCodeLogsItAndStillReadsKeyAndMessage) {
  test::LogCapture log;
  SdkResultInfo info{99, "old", "old"};
  patch_error::SdkResultFromJson(json{{"code", 5}, {"key", "KPM-5"}}, info);
  // The bad code is kept as 99, but the key is still read. A missing message is written as an
  // empty string rather than kept.
  EXPECT_EQ(info, (SdkResultInfo{99, "KPM-5", ""}));
  // The log line holds the nlohmann exception text and the dump of the input object.
  EXPECT_TRUE(log.Contains("Failure to convert PatchError code from json: [[json.exception.type_error.302] type must "
                           "be string, but is number -{\"code\":5,\"key\":\"KPM-5\"}]"))
      << log.Text();
}

TEST(SdkResultTest, ReadingAGoodCodeLogsNothing) {
  test::LogCapture log;
  SdkResultInfo info;
  patch_error::SdkResultFromJson(json{{"code", "-17"}, {"key", "KPM-17"}, {"message", "No connection"}}, info);
  EXPECT_EQ(info, patch_error::LookupSdkResult(-17));
  EXPECT_FALSE(log.Contains("Failure to convert")) << log.Text();
}

TEST(SdkResultTest, ReadingRaisesTypeErrorsForNonObjectsAndNonTextMembers) {
  // Non-objects fail at once. A key or message that is present but not a string raises a type
  // error, unlike a bad code, which is only logged.
  const json inputs[] = {json::array({1, 2}), json("text"), json(nullptr), json{{"key", 1}},
                         json{{"code", "1"}, {"message", false}}};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.dump());
    SdkResultInfo info;
    EXPECT_THROW(patch_error::SdkResultFromJson(input, info), json::type_error);
  }
}

}  // namespace
}  // namespace halvo
