#include "common/utility/json_utils.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace halvo::json_utils
