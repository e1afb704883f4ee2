/*
 * Checks the two policy readers against fixed JSON texts. For ParsePolicyConfig it covers the
 * three switches and the refusals. For ParseOsPatchingConfig it covers the status words, the
 * override list and the refusals. It also checks that both readers stop at the nesting limit
 * shared through json_utils::kMaxDocumentNesting. Each table row pairs a text with the values or
 * exception it must give, and the text is streamed into the failure message so that a failing row
 * names itself.
 */
#include "common/data/policy_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utility/json_utils.h"

namespace halvo::policy_config {
namespace {

// The second argument overrides the document: every row that passes true expects forceTerminate
// true, even the row whose forceTerminateProducts is false. ringSettingsEnabled and
// updateIfCurrentVersionUnknown come only from the text. Texts without the keys, with null or
// non-object values there, or a bare number or string are read with the document switches off
// instead of failing.
TEST(PolicyConfigReader, ReadsTheThreeSwitches) {
  struct Row {
    const char* text;
    bool forceClose;
    bool forceTerminate, updateUnknown, ring;
  } rows[] = {
      {R"({"ringSettings": {"enabled": true}})", false, false, false, true},
      {R"({"ringSettings": {"enabled": true}})", true, true, false, true},
      {R"({"updateSchedule": null})", false, false, false, false},
      {R"({"updateSchedule": {"forceTerminateProducts": true}, "engines": {"winget": {"updateIfCurrentVersionUnknown": true}}})",
       false, true, true, false},
      {R"({"updateSchedule": {"forceTerminateProducts": false}})", true, true, false, false},
      {R"({"engines": {"winget": null}, "ringSettings": 3})", false, false, false, false},
      {R"({"a": 1})", false, false, false, false},
      {"5", true, true, false, false},
      {"\"text\"", false, false, false, false},
  };
  for (const auto& row : rows) {
    const auto config = ParsePolicyConfig(row.text, row.forceClose);
    EXPECT_EQ(config.forceTerminate, row.forceTerminate) << row.text;
    EXPECT_EQ(config.updateIfCurrentVersionUnknown, row.updateUnknown) << row.text;
    EXPECT_EQ(config.ringSettingsEnabled, row.ring) << row.text;
  }
}

TEST(PolicyConfigReader, RejectsEmptyDocumentsAndNonBooleanSwitches) {
  // Only these three texts count as empty. "{}" is refused while {"a": 1} in the table above
  // reads, and the message is the same whichever forceClose is passed.
  for (const char* text : {"{}", "[]", "null"}) {
    try {
      ParsePolicyConfig(text, true);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Policy config is empty");
    }
  }
  try {
    // A quoted "true" is not converted: the library's type_error reaches the caller unchanged and
    // names the string type it found.
    ParsePolicyConfig(R"({"updateSchedule": {"forceTerminateProducts": "true"}})", false);
    ADD_FAILURE();
  } catch (const nlohmann::json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be boolean, but is string"), std::string::npos);
  }
}

TEST(OsPatchingConfigReader, ReadsStatusesAndOverrides) {
  const auto config = ParseOsPatchingConfig(R"({"config": {
      "controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "APPROVE", "securityUpdateUnassigned": "pending"}},
      "patchOverrideList": [
        {"id": "KB1", "action": "reject", "location": "l1", "name": "n1", "type": "t1"},
        {"id": "KB1", "action": "approve", "location": "l2", "name": "n2", "type": "t2"},
        {"id": "KB2", "action": "Manual", "location": "", "name": "", "type": ""}]}})");
  // Status words match without regard to case: "APPROVE" gives 1 and "pending" gives 0, and
  // further down "rejected" gives 3.
  EXPECT_EQ(config.securityUpdateCritical, 1);
  EXPECT_EQ(config.securityUpdateUnassigned, 0);
  ASSERT_EQ(config.patchOverrides.size(), 2u);
  // KB1 appears twice, and the later entry, with action approve and location l2, is dropped.
  EXPECT_EQ(config.patchOverrides.at("KB1").action, 3) << "the first entry of an id stays";
  EXPECT_EQ(config.patchOverrides.at("KB1").location, "l1");
  // "Manual" maps to 2, and empty location, name and type strings are accepted.
  EXPECT_EQ(config.patchOverrides.at("KB2").action, 2);

  const auto noList = ParseOsPatchingConfig(
      R"({"config": {"controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "manual", "securityUpdateUnassigned": "rejected"}}}})");
  EXPECT_TRUE(noList.patchOverrides.empty());
  EXPECT_EQ(noList.securityUpdateUnassigned, 3);
}

TEST(OsPatchingConfigReader, RejectsIncompleteDocuments) {
  EXPECT_THROW(ParseOsPatchingConfig("{}"), std::runtime_error);
  for (const char* text : {
           R"({"other": 1})",
           R"({"config": {"controlPatchManagement": {}}})",
           R"({"config": {"controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "approve"}}}})",
           R"({"config": {"controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "a", "securityUpdateUnassigned": "b"}},
               "patchOverrideList": [{"id": "KB1", "action": "approve"}]}})",
       }) {
    // Each row lacks a required member: the config object, the updateConfig object,
    // securityUpdateUnassigned, or, in the last row, an override's location, name and type. The
    // failed lookup surfaces as a library exception rather than being filled with defaults.
    EXPECT_THROW(ParseOsPatchingConfig(text), nlohmann::json::exception) << text;
  }
}

// Both readers refuse a document nested beyond the shared limit, however valid its switches.
TEST(PolicyConfigReaders, RefuseDocumentsNestedBeyondTheLimit) {
  // 100,000 opening brackets, closed again, so the text stays well-formed and only its depth can
  // cause the refusal.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string policyConfig = R"({"ringSettings": {"enabled": true}, "extra": )" + deep + "}";
  const std::string osConfig = R"({"config": {"controlPatchManagement": {"updateConfig": {"securityUpdateCritical": "a",
      "securityUpdateUnassigned": "b"}}, "extra": )" + deep + "}}";
  const std::string nestedMessage =
      fmt::format("The document is nested deeper than {} levels", json_utils::kMaxDocumentNesting);
  for (const auto& read : std::vector<std::function<void()>>{[&] { ParsePolicyConfig(policyConfig, false); },
                                                             [&] { ParseOsPatchingConfig(osConfig); }}) {
    try {
      read();
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // starts_with is used because the message continues past the limit, so only its leading part
      // is fixed here.
      EXPECT_TRUE(std::string(e.what()).starts_with(nestedMessage)) << e.what();
    }
  }
}

}  // namespace
}  // namespace halvo::policy_config
