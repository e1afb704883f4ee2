/*
 * Tests the QA fail files: JSON files in a .fail folder below the fixed data folder that force
 * chosen errors for a patch apply, a command or product upgrades, plus a marker file that requests
 * a patcher install failure. The fixture gives each test a temporary folder, paths built from it
 * and a log capture, and writes fail files by name. The cases cover a missing folder, lenient code
 * parsing, broken files that are logged and ignored, the mapping from command to file name, and
 * patch ids that would leave the folder.
 */
#include "cli/qa/qa_custom_error.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

namespace qa = qa_custom_error;

class QaFailFiles : public ::testing::Test {
 protected:
  void WriteFailFile(const std::string& name, const std::string& text) {
    // Writes into the fail-file folder derived from the same paths the functions under test use.
    test::WriteText(qa::FailFilesDirectory(*paths_) / name, text);
  }
  test::TempFolder temp_;
  std::shared_ptr<HalvoPaths> paths_ = temp_.MakePaths();
  // Captures logs for the whole test, including lines from the fixture's own calls.
  test::LogCapture log_;
};

TEST_F(QaFailFiles, FolderLiesBelowTheFixedDataFolder) {
  EXPECT_EQ(qa::FailFilesDirectory(*paths_), temp_.Path() / "ProgramData" / "KeltoWPM" / ".fail");
}

TEST_F(QaFailFiles, WithoutFolderNothingIsForced) {
  // Without the folder every query is empty or false, but the apply check still logs the path it
  // looked for, named <id>.apply.fail.
  EXPECT_TRUE(qa::GetPatchApplyErrors(*paths_, "p1").empty());
  EXPECT_TRUE(qa::GetCommandErrors(*paths_, 5).empty());
  EXPECT_TRUE(qa::GetProductErrors(*paths_).empty());
  EXPECT_FALSE(qa::IsPatcherInstallFailRequested(*paths_));
  EXPECT_TRUE(log_.Contains("Checking for QA fail file: " + (qa::FailFilesDirectory(*paths_) / "p1.apply.fail").string()));
  EXPECT_TRUE(log_.Contains("Checking for QA fail Patcher Install"));
  EXPECT_FALSE(log_.Contains("Failed to parse JSON"));
}

TEST_F(QaFailFiles, ErrorsAreReadInFileOrderWithLenientCodes) {
  // Entries keep file order. A string code is read by its numeric prefix, so "  42abc" gives 42
  // and "-3" gives -3, while the number 13, "letters" and a missing code all become 0. A missing
  // key or message becomes empty, and unknown members are ignored.
  WriteFailFile("a.b.apply.fail", R"({"Errors": [
      {"code": "7", "key": "K7", "message": "seven"},
      {"code": "  42abc", "message": "digits then letters"},
      {"code": 13},
      {"code": "letters"},
      {},
      {"code": "-3", "key": "neg", "other": true}]})");
  const auto errors = qa::GetPatchApplyErrors(*paths_, "a.b");
  const std::vector<SdkResultInfo> expected = {
      {7, "K7", "seven"}, {42, "", "digits then letters"}, {0, "", ""}, {0, "", ""}, {0, "", ""}, {-3, "neg", ""}};
  EXPECT_EQ(errors, expected);
  // Only two of the three entries that end as 0 log a conversion failure.
  EXPECT_EQ(log_.Count("Failure to convert PatchError code from json"), 2);
}

TEST_F(QaFailFiles, BrokenFilesAreLoggedAndIgnored) {
  // Each file shape is rejected as a whole: text that is not JSON, a top-level array, no Errors
  // member, Errors that is not an array, a non-object element, and a key that is not a string. The
  // fifth row shows that a valid first entry is dropped along with the rest.
  const struct Row {
    const char* text;
    const char* logged;
  } rows[] = {
      {"{not json", "Error message: [json.exception.parse_error"},
      {R"([{"code": "1"}])", "Error message: "},
      {R"({"Other": []})", "Error message: "},
      {R"({"Errors": {}})", "Error message: "},
      {R"({"Errors": [{"code": "1"}, 5]})", "Error message: "},
      {R"({"Errors": [{"key": 5}]})", "Error message: "},
  };
  for (const auto& row : rows) {
    WriteFailFile("scan.fail", row.text);
    // A fresh capture for each row keeps one row's log lines from satisfying the next.
    test::LogCapture log;
    EXPECT_TRUE(qa::GetCommandErrors(*paths_, 3).empty()) << row.text;
    EXPECT_TRUE(log.Contains("Failed to parse JSON in 'fail file' [")) << row.text;
    EXPECT_TRUE(log.Contains(row.logged)) << row.text;
  }
  WriteFailFile("scan.fail", "{bad");
  qa::GetCommandErrors(*paths_, 3);
  // The parse error's id and byte position reach the log; "{bad" fails at position 2.
  EXPECT_TRUE(log_.Contains(", id: 101, pos: 2"));
  WriteFailFile("empty.fail", R"({"Errors": []})");
  // An empty Errors list, and a directory carrying the product file's name, both give no product
  // errors.
  std::filesystem::create_directories(qa::FailFilesDirectory(*paths_) / "upgrade_products.fail");
  EXPECT_TRUE(qa::GetProductErrors(*paths_).empty());
}

TEST_F(QaFailFiles, FileNamesFollowTheCommandNames) {
  // Commands 1 to 7 use their command names, and 0 and 9 fall back to unknown.fail. Each file is
  // removed after its row so later rows see only their own file.
  const struct Row {
    int command;
    const char* file;
  } rows[] = {{1, "download.fail"}, {2, "apply.fail"}, {3, "scan.fail"}, {4, "list.fail"},
              {5, "upgrade.fail"},  {6, "os-scan.fail"}, {7, "os-apply.fail"}, {0, "unknown.fail"}, {9, "unknown.fail"}};
  for (const auto& row : rows) {
    WriteFailFile(row.file, R"({"Errors": [{"code": "1", "key": "k", "message": "m"}]})");
    EXPECT_EQ(qa::GetCommandErrors(*paths_, row.command).size(), 1u) << row.file;
    std::filesystem::remove(qa::FailFilesDirectory(*paths_) / row.file);
  }
  WriteFailFile("upgrade_products.fail", R"({"Errors": [{"code": "0", "key": "prod"}]})");
  // The key of a product error becomes its shortId.
  EXPECT_EQ(qa::GetProductErrors(*paths_).at(0).shortId, "prod");
  // An empty marker file is enough, since its presence alone requests the install failure.
  WriteFailFile("KELTOWPM.fail", "");
  EXPECT_TRUE(qa::IsPatcherInstallFailRequested(*paths_));
}

TEST_F(QaFailFiles, PatchIdsThatAreNotPlainFileNamesNeverReachThePath) {
  // A file outside the folder that a crafted id would otherwise reach.
  test::WriteText(temp_.Path() / "ProgramData" / "KeltoWPM" / "x.apply.fail",
                          R"({"Errors": [{"code": "1"}]})");
  WriteFailFile("ok.apply.fail", R"({"Errors": [{"code": "1"}]})");
  // Ids with separators or .. that would reach the planted file give no errors, and the log shows
  // no probe of a path ending in /x beside the data folder. A plain id still works.
  for (const std::string id : {"../x", "..\\x", "sub/../../x", "a/b", "..", "a..b"}) {
    EXPECT_TRUE(qa::GetPatchApplyErrors(*paths_, id).empty()) << id;
  }
  EXPECT_FALSE(log_.Contains("Checking for QA fail file: " + (temp_.Path() / "ProgramData" / "KeltoWPM").string() +
                             "/x"));
  EXPECT_EQ(qa::GetPatchApplyErrors(*paths_, "ok").size(), 1u);
}

TEST(QaErrorText, NamesCodeKeyAndMessage) {
  // ToText puts code, key and message in this fixed form. CommandName maps 7 to os-apply and
  // anything outside the known commands to unknown.
  EXPECT_EQ(qa::ToText({5, "KEY", "msg"}), "patch error[code: 5, key: KEY, message: msg]");
  EXPECT_EQ(qa::CommandName(7), "os-apply");
  EXPECT_EQ(qa::CommandName(42), "unknown");
}

}  // namespace
}  // namespace halvo
