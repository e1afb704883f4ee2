/*
 * Checks two helpers for the failed-patch file. The reader returns the file text unchanged, or an
 * empty string plus one log line when the file cannot be read. ShouldInstallAsUser looks for the
 * patch id anywhere in that text, but only as a whole token.
 */
#include "common/data/failed_patch_info.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo::patch_fail_info {
namespace {

Patch WithId(const std::string& id) {
  Patch patch;
  patch.id = id;
  patch.title = "Title of " + id;
  return patch;
}

TEST(FailedPatchData, ReadsTheFileOrNothing) {
  test::TempFolder folder;
  const auto file = folder / "Halvo-failed-patch-ids.json";
  test::WriteText(file, "[\"a1\"]\n");
  // The trailing newline is kept, so the text is returned exactly as stored.
  EXPECT_EQ(ReadFailedPatchData(file.string()), "[\"a1\"]\n");

  test::LogCapture log;
  EXPECT_EQ(ReadFailedPatchData((folder / "missing.json").string()), "");
  EXPECT_EQ(log.Count("ReadFailedPatchData threw and exception: "), 1);
}

TEST(FailedPatchData, ListedIdsMatchOnlyWhole) {
  // Hyphens, underscores and dots count as part of an id. The matching is on text, not on JSON
  // structure, so ids inside another member's string also match.
  const std::string text = R"({"failed": ["3f2a-77", "abc_def", "x.y"], "also": "id 42, ünï"})";
  struct Row {
    std::string id;
    bool listed;
  } rows[] = {
      {"3f2a-77", true}, {"abc_def", true}, {"x.y", true}, {"42", true}, {"ünï", true},
      {"3f2a", false},   {"77", false},     {"abc", false}, {"def", false}, {"x", false}, {"4", false}, {"ün", false},
      {"", false},       {"failed", true},
  };
  // Each prefix or suffix of a listed id must fail. The empty id never matches, and a key name
  // such as failed matches because it appears as a whole word.
  for (const auto& row : rows) EXPECT_EQ(ShouldInstallAsUser(text, WithId(row.id)), row.listed) << row.id;
  EXPECT_FALSE(ShouldInstallAsUser("", WithId("")));

  test::LogCapture log;
  EXPECT_TRUE(ShouldInstallAsUser(text, WithId("abc_def")));
  // On a match the patch title is logged, not the id.
  EXPECT_TRUE(log.Contains("Attempting to install Title of abc_def as User"));
}

}  // namespace
}  // namespace halvo::patch_fail_info
