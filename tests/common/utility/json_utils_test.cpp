#include "common/utility/json_utils.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvo::json_utils {
namespace {

TEST(JsonUtils, GetStringOrLiteralReadsTextsAndIntegersOnly) {
  struct Row {
    const char* document;
    const char* expected;
  } rows[] = {
      {R"({"k": "X64"})", "X64"},
      {R"({"k": ""})", ""},
      {R"({"k": 64})", "64"},
      {R"({"k": -7})", "-7"},
      {R"({"k": 4294967295})", "-1"},
      {R"({"k": 4294967297})", "1"},
      {R"({"k": null})", "dflt"},
      {R"({"k": true})", "dflt"},
      {R"({"k": 1.5})", "dflt"},
      {R"({"k": [1]})", "dflt"},
      {R"({"k": {}})", "dflt"},
      {R"({"other": "x"})", "dflt"},
      {R"(["k"])", "dflt"},
      {R"("k")", "dflt"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(GetStringOrLiteral(nlohmann::json::parse(row.document), "k", "dflt"), row.expected) << row.document;
  }
  EXPECT_EQ(GetStringOr(nlohmann::json::parse(R"({"k": 3})"), "k", std::string("d")), "3");
}

// Nesting is counted by the brackets outside strings; a document deeper than the limit is
// refused before any code walks it.
TEST(JsonUtils, ToInt32TakesOnlyNumbersInsideTheRange) {
  struct Row {
    nlohmann::json number;
    std::optional<std::int32_t> expected;
  } rows[] = {
      {5, 5},
      {-2147483648LL, INT32_MIN},
      {2147483647u, INT32_MAX},
      {2147483648LL, std::nullopt},
      {4294968530ULL, std::nullopt},
      {-2147483649LL, std::nullopt},
      {12.9, 12},
      {-12.9, -12},
      {2147483647.5, INT32_MAX},
      {2147483648.0, std::nullopt},
      {-2147483648.9, INT32_MIN},
      {-2147483649.0, std::nullopt},
      {1e300, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {"5", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ToInt32(row.number), row.expected) << row.number;
}

TEST(JsonUtils, CheckDocumentNestingRefusesDocumentsDeeperThanTheLimit) {
  const auto nested = [](std::size_t depth, const char* open = "[", const char* close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  struct Row {
    std::string text;
    bool refused;
    const char* why;
  } rows[] = {
      {nested(512), false, "512 levels, the documented limit"},
      {nested(513), true, "513 levels, one past the documented limit"},
      {nested(kMaxDocumentNesting), false, "at the limit"},
      {nested(kMaxDocumentNesting + 1), true, "one deeper"},
      {"{\"a\":" + nested(kMaxDocumentNesting, "{\"b\":", "}") + "}", true, "objects count too"},
      {nested(100'000), true, "far deeper"},
      {"[\"" + std::string(10'000, '[') + "\"]", false, "brackets inside a string"},
      {"[\"\\\"" + std::string(10'000, '{') + "\"]", false, "after an escaped quote, still inside the string"},
      {nested(kMaxDocumentNesting) + nested(kMaxDocumentNesting), false, "depth goes back down"},
      {std::string(kMaxDocumentNesting + 1, '['), true, "unclosed"},
      {"", false, "empty"},
      {"[\"\\\\\"" + nested(kMaxDocumentNesting + 1), true, "after a string ending in an escaped backslash"},
      {"[\"\\\\\\\"" + nested(kMaxDocumentNesting + 1) + "\"]", false, "after an escaped backslash and quote"},
      {"[\"\\", false, "a backslash ends the text"},
  };
  for (const auto& row : rows) {
    if (row.refused) {
      EXPECT_THROW(CheckDocumentNesting(row.text), std::runtime_error) << row.why;
    } else {
      EXPECT_NO_THROW(CheckDocumentNesting(row.text)) << row.why;
    }
  }
  try {
    CheckDocumentNesting(nested(kMaxDocumentNesting + 1));
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("The document is nested deeper than {} levels (at byte {})",
                                                 kMaxDocumentNesting, kMaxDocumentNesting));
  }
}

TEST(JsonUtils, CompactnessLooksAtWhiteSpaceOutsideStringsOnly) {
  const struct Row {
    const char* text;
    bool compact;
  } rows[] = {
      {R"({"a":[1,2],"b":"x y"})", true},
      {R"({"a": 1})", false},
      {"{\"a\":1}\n", false},
      {"[1,\t2]", false},
      {"\r[1]", false},
      {R"(["a \" b","\\"])", true},
      {R"(["\\" ,1])", false},
      {R"(["\" ])", true},
      {R"(["\\\" ", 1])", false},
      {R"(["a\\\\\"b" ,1])", false},
      {"[\"a\\", true},
      {"", true},
  };
  for (const auto& row : rows) EXPECT_EQ(CheckDocumentNestingAndCompactness(row.text), row.compact) << row.text;
  EXPECT_THROW(CheckDocumentNestingAndCompactness(std::string(kMaxDocumentNesting + 1, '[') + " "), std::runtime_error);
}

}  // namespace
}  // namespace halvo::json_utils
