/*
 * Tests the fileutils helpers against a real temporary folder. They cover writing and reading
 * whole files, copying, reading regular files only up to a size limit, removal with retries,
 * listing by pattern, and pruning by count and age. SetUp makes a fresh folder with mkdtemp for
 * each fixture test. TearDown gives the owner full rights on it before removing it, since some
 * tests take rights away. Make, Age and Remaining build and inspect trees, and WriteFailedLine and
 * FolderFailedLine build the exact lines expected from failed writes. Logged output is checked
 * through a LogCapture created before the call.
 */
#include "common/utility/fileutils.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "common/utility/file.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"

namespace halvo::fileutils {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "halvo-fileutils-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and returns null on failure, so templ holds the created
    // path afterwards.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    // remove_all would fail on a folder left without owner rights. Errors go to ignored, so
    // cleanup does not throw.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }
  fs::path Make(const fs::path& relative, std::string_view content = "x") {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // Binary mode writes CR and NUL bytes unchanged. The temporary stream is closed at the end of
    // the statement, before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Sets the file's last write time relative to the current time.
  static void Age(const fs::path& path, seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
  // Lists only regular files, relative to folder and sorted, so nested files read like "sub/e.dmp"
  // and the order does not depend on directory iteration.
  std::vector<std::string> Remaining(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The lines a failed write logs, from whichever routine wrote the file.
  static std::string WriteFailedLine(const fs::path& path, std::string_view step, std::string_view reason) {
    // The path and the reason each appear twice. For path /t/full, step "cannot write file" and
    // reason "No space left on device", this gives "Failed to write to file /t/full, error:
    // filesystem error: cannot write file: No space left on device [/t/full] No space left on
    // device".
    return fmt::format("Failed to write to file {0}, error: filesystem error: {1}: {2} [{0}] {2}", path.string(), step,
                       reason);
  }
  static std::string FolderFailedLine(const fs::path& parent, std::string_view reason) {
    // Names the folder that could not be made, in angle brackets and again in square brackets
    // after the system text.
    return fmt::format("Failed to create directory <{0}>, error: filesystem error: cannot create directory: {1} [{0}]",
                       parent.string(), reason);
  }
  // Absolute path of this test's temporary folder; every file a test makes lives below it.
  fs::path root_;
};

// Content with CR, LF and an embedded NUL must come back unchanged from both readers. A second,
// shorter write must replace the file rather than overwrite its start.
TEST_F(FileUtilsTest, WriteAndReadRoundTripBytesAndCreateParents) {
  // The length 6 is given so the NUL and the 'c' after it are kept.
  const std::string content("a\r\nb\0c", 6);
  const fs::path path = root_ / "one" / "two" / "file.bin";
  WriteFile(path, content);
  EXPECT_EQ(ReadFile(path.string()), content);
  // The file service's ReadAll must agree with ReadFile on the same bytes.
  EXPECT_EQ(file::MakeFile()->ReadAll(path), content);
  WriteFile(path, "short");
  EXPECT_EQ(ReadFile(path.string()), "short");
}

// A copy takes the content and the permission bits, never writes over an existing file, and
// gives the system's own error.
TEST_F(FileUtilsTest, CopyToNewFileCopiesContentAndModeAndRefusesWhatExists) {
  // The 7 extra bytes leave a tail past the last whole MiB.
  const std::string content(3 * 1024 * 1024 + 7, 'c');
  const auto source = Make("source.exe", content);
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto copy = root_ / "copy.exe";
  // CopyToNewFile returns an error code that converts to false on success.
  EXPECT_FALSE(CopyToNewFile(source, copy));
  EXPECT_TRUE(ReadFile(copy.string()) == content);
  EXPECT_EQ(fs::status(copy).permissions(), fs::status(source).permissions());

  // A second copy to the same target fails with file_exists instead of replacing it. A missing
  // source and a folder as source fail too, and none of these failures creates "other".
  EXPECT_EQ(CopyToNewFile(source, copy), std::errc::file_exists);
  EXPECT_EQ(CopyToNewFile(root_ / "missing", root_ / "other"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(CopyToNewFile(root_, root_ / "other"), std::errc::not_supported);
  EXPECT_FALSE(fs::exists(root_ / "other"));
}

TEST_F(FileUtilsTest, ReadFileReadsLargeFilesWholeAndFilesThatReportNoSize) {
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // A repeating pattern of 23 letters, so a part read twice, skipped or out of order changes the
  // text.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  const fs::path path = root_ / "large.json";
  WriteFile(path, large);
  EXPECT_EQ(ReadFile(path.string()), large);
  // Reports size 0 but has content.
  const std::string status = ReadFile("/proc/self/status");
  // The process name line shows the content was read even though the file announced size 0.
  EXPECT_NE(status.find("Name:"), std::string::npos) << status;
}

// The parts a read hands over, put together in order, are the text it returns, whether the file
// fits one part or takes many, and whether its size is announced or not. Each is handed over on
// the caller's thread. How many parts the announced text comes in is up to how far the reading
// thread got whenever the caller takes the next: on a busy machine it may be all of it at once.
// Text beyond the announced size (a file still growing) is read after it, so it always comes in a
// part of its own.
TEST_F(FileUtilsTest, ReadHandingOverPartsGivesTheWholeTextInOrder) {
  std::string large(5 * 1024 * 1024 + 4099, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
  const std::string grownBy = "appended while the file was read";
  const struct {
    std::string path;
    std::string expected;  // empty: the text of a plain read
    std::string appended;  // written to the end of the file when the first part is handed over
  } rows[] = {
      {Make("large.json", large).string(), large, ""},
      {Make("growing.json", large).string(), large + grownBy, grownBy},
      {Make("small.json", "{\"a\":1}").string(), "{\"a\":1}", ""},
      {Make("growing-small.json", "{\"a\":1}").string(), "{\"a\":1}" + grownBy, grownBy},
      {Make("empty.json", "").string(), "", ""},
      {"/proc/self/status", "", ""},  // announces no size
  };
  const auto caller = std::this_thread::get_id();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::string handedOver;
    std::string lastPart;
    std::size_t parts = 0;
    // The callback checks that each part is non-empty and arrives on the caller's thread. On the
    // first part of a growing row it appends to the file, so the append lands while the read is
    // under way.
    const auto text = TryReadRegularFile(row.path, kMaxReadFileSize, [&](std::string_view part) {
      EXPECT_FALSE(part.empty());
      EXPECT_EQ(std::this_thread::get_id(), caller);
      if (parts == 0 && !row.appended.empty()) {
        std::ofstream(row.path, std::ios::binary | std::ios::app) << row.appended;
      }
      handedOver.append(part);
      lastPart = part;
      ++parts;
    });
    ASSERT_TRUE(text.has_value());
    // Rows with empty expected text, the empty file and /proc/self/status, only check that the
    // parts add up to the result.
    if (!row.expected.empty()) {
      EXPECT_TRUE(*text == row.expected);
    }
    EXPECT_TRUE(handedOver == *text);
    if (!row.appended.empty()) {
      EXPECT_GT(parts, 1u);
      EXPECT_EQ(lastPart, row.appended);
    }
  }
  // A failed read fails as a plain read does, whatever was handed over.
  const auto refused = TryReadRegularFile(root_.string(), kMaxReadFileSize, [](std::string_view) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, FileReadFailure::Kind::kNotRegular);
}

// A plain file where a parent folder should be stops the write at folder creation. The result is
// one folder-failure line naming the blocking path, no write-failure line, and a tree that still
// holds only the blocker.
TEST_F(FileUtilsTest, WriteFileBelowAPlainFileLogsAndWritesNothing) {
  Make("blocker");
  test::LogCapture log;
  WriteFile(root_ / "blocker" / "file.txt", "data");
  EXPECT_TRUE(log.Contains("Failed to create directory <" + (root_ / "blocker").string() + ">, error: ")) << log.Text();
  EXPECT_FALSE(log.Contains("Failed to write to file"));
  EXPECT_EQ(Remaining(root_), std::vector<std::string>{"blocker"});
}

// A file that is then run or installed is written whole or not at all: every failure gives the
// step, the system's error and one log line naming the file, and a file cut short (a file-size
// limit, a full device) is not left under its name.
TEST_F(FileUtilsTest, WriteWholeFileWritesAllOrFailsWithTheSystemsReason) {
  using Kind = FileWriteFailure::Kind;
  // 1 MiB, far above the 64 KiB limit the cut.ps1 row sets, so that write is cut short.
  const std::string large(1 << 20, 'w');
  Make("blocker");
  Make("longer.txt", std::string(100, 'o'));
  fs::create_directory(root_ / "folder");
  // The file can be opened through this link, but every write to /dev/full fails for lack of
  // space.
  fs::create_symlink("/dev/full", root_ / "full");
  struct Row {
    fs::path path;
    std::string content;
    rlim_t sizeLimit;  // 0: none
    std::optional<Kind> failure;
    std::errc error;
    std::string logged;  // the whole line
    bool left;           // a file stays at the path afterwards
  };
  // A missing folder chain is created, a longer file is replaced by shorter content, and empty
  // content still leaves a file. A folder failure leaves nothing and an open failure leaves the
  // folder. A write cut short leaves nothing under the name, and the link to the full device
  // stays.
  const Row rows[] = {
      {root_ / "new" / "folders" / "file.ps1", large, 0, std::nullopt, {}, "", true},
      {root_ / "longer.txt", "short", 0, std::nullopt, {}, "", true},
      {root_ / "empty.json", "", 0, std::nullopt, {}, "", true},
      {root_ / "blocker" / "file.ps1", "x", 0, Kind::kFolder, std::errc::file_exists,
       FolderFailedLine(root_ / "blocker", "File exists"), false},
      {root_ / "folder", "x", 0, Kind::kOpen, std::errc::is_a_directory,
       WriteFailedLine(root_ / "folder", "cannot open file", "Is a directory"), true},
      {root_ / "cut.ps1", large, 64 * 1024, Kind::kWrite, std::errc::file_too_large,
       WriteFailedLine(root_ / "cut.ps1", "cannot write file", "File too large"), false},
      {root_ / "full", "x", 0, Kind::kWrite, std::errc::no_space_on_device,
       WriteFailedLine(root_ / "full", "cannot write file", "No space left on device"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    test::LogCapture log;
    // Declared outside the block so the result outlives the size limit.
    tl::expected<void, FileWriteFailure> written;
    {
      // Scoped to this block, so the FileSizeLimit object is destroyed before the checks below
      // run.
      std::optional<test::FileSizeLimit> limit;
      if (row.sizeLimit != 0) limit.emplace(row.sizeLimit);
      written = WriteWholeFile(row.path, row.content);
    }
    // symlink_status looks at the entry at the path itself, not at what a link points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(row.path)), row.left);
    if (!row.failure) {
      ASSERT_TRUE(written.has_value());
      EXPECT_TRUE(ReadFile(row.path.string()) == row.content);
      EXPECT_EQ(log.Text(), "");
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, *row.failure);
    EXPECT_EQ(written.error().error, row.error);
    // The failure is logged exactly once, as a whole line ending in a newline.
    EXPECT_EQ(log.Count(row.logged), 1) << log.Text();
    EXPECT_TRUE(log.Contains(row.logged + "\n")) << log.Text();
  }
  // Failed writes must leave a folder at its path as a folder.
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
  EXPECT_TRUE(fs::is_symlink(root_ / "full")) << "a link is not removed";
}

// Both write routines log a failure in the same one line: a folder that cannot be made names the
// folder; a file that cannot be opened or does not take the bytes names the file, the step, and
// the system's text for the error.
TEST_F(FileUtilsTest, WriteFileAndWriteWholeFileLogAFailureInTheSameLine) {
  Make("blocker");
  fs::create_directory(root_ / "folder");
  fs::create_symlink("/dev/full", root_ / "full");
  const struct {
    const char* what;
    fs::path path;
    std::string logged;
  } rows[] = {
      {"folder below a plain file", root_ / "blocker" / "deeper" / "file.ps1",
       FolderFailedLine(root_ / "blocker" / "deeper", "File exists")},
      {"a folder at the path", root_ / "folder", WriteFailedLine(root_ / "folder", "cannot open file", "Is a directory")},
      {"a full device", root_ / "full", WriteFailedLine(root_ / "full", "cannot write file", "No space left on device")},
  };
  const struct {
    const char* name;
    // Gives both routines one signature. WriteWholeFile's result is dropped, since only the log is
    // checked here.
    std::function<void(const fs::path&, std::string_view)> write;
  } writers[] = {
      {"WriteFile", [](const fs::path& path, std::string_view content) { WriteFile(path, content); }},
      {"WriteWholeFile", [](const fs::path& path, std::string_view content) { (void)WriteWholeFile(path, content); }},
  };
  for (const auto& writer : writers) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(writer.name) + ": " + row.what);
      test::LogCapture log;
      writer.write(row.path, "data");
      // Counting "Failed to " catches a second line from the same failure, such as a folder line
      // followed by a write line.
      EXPECT_EQ(log.Count("Failed to "), 1) << log.Text();
      EXPECT_TRUE(log.Contains(row.logged + "\n")) << log.Text();
    }
  }
}

// ReadFile gives empty text for a missing file and for a folder, logging the system error number,
// while the file service's ReadAll throws for the folder. An empty file gives empty text with
// nothing logged.
TEST_F(FileUtilsTest, ReadFileOfMissingEmptyOrFolderPathGivesEmptyText) {
  {
    test::LogCapture log;
    const fs::path missing = root_ / "missing.txt";
    EXPECT_EQ(ReadFile(missing.string()), "");
    EXPECT_EQ(log.Count("Failed to read file <" + missing.string() + ">, error: 2"), 1) << log.Text();
  }
  {
    test::LogCapture log;
    EXPECT_EQ(ReadFile(root_.string()), "");
    EXPECT_EQ(log.Count("Failed to read file <" + root_.string() + ">, error: 21"), 1) << log.Text();
    EXPECT_THROW(file::MakeFile()->ReadAll(root_), std::runtime_error);
  }
  test::LogCapture log;
  EXPECT_EQ(ReadFile(Make("empty.txt", "").string()), "");
  EXPECT_EQ(log.Text(), "");
}

// Only a regular file is read, and only up to the limit: a FIFO or a device would be read
// without end, and the read must return at once with a reason in the log.
TEST_F(FileUtilsTest, ReadRegularFileRefusesOtherFilesAndFilesOverTheLimit) {
  const fs::path fifo = root_ / "policy.fifo";
  // With no writer, reading the pipe would never end, so the read must refuse it by its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path exact = Make("exact.json", std::string(100, 'x'));
  // One byte over the 100-byte limit, while exact.json has exactly 100. A file the size of the
  // limit is read, and one byte more is refused.
  const fs::path sparse = root_ / "sparse.json";
  std::ofstream(sparse).close();
  fs::resize_file(sparse, 101);  // holes: no disk is used
  struct Row {
    std::string path;
    std::uintmax_t limit;
    bool read;
    std::string logged;
  } rows[] = {
      {fifo.string(), 1000, false, "error: 22; it is not a regular file"},
      {"/dev/zero", 1000, false, "error: 22; it is not a regular file"},
      {"/dev/null", 1000, false, "error: 22; it is not a regular file"},
      {root_.string(), 1000, false, "error: 21; it is not a regular file"},
      {sparse.string(), 100, false, "error: 27; it is larger than the limit of 100 bytes"},
      {exact.string(), 100, true, ""},
      // Announces no size and holds more than the limit.
      {"/proc/self/status", 10, false, "error: 27; it is larger than the limit of 10 bytes"},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    const auto content = ReadRegularFile(row.path, row.limit);
    EXPECT_EQ(content.has_value(), row.read) << row.path;
    if (row.read) {
      // A successful row reads exactly the limit, 100 bytes for exact.json.
      EXPECT_EQ(content->size(), row.limit) << row.path;
      EXPECT_EQ(log.Text(), "") << row.path;
    } else {
      EXPECT_EQ(log.Count("Failed to read file <" + row.path + ">, " + row.logged), 1) << row.path << "\n" << log.Text();
    }
  }
  // ReadFile keeps to the program's own limit.
  fs::resize_file(sparse, kMaxReadFileSize + 1);
  test::LogCapture log;
  // kMaxReadFileSize + 1 bytes, one over the limit, gives empty text and names the limit in the
  // log.
  EXPECT_EQ(ReadFile(sparse.string()), "");
  EXPECT_TRUE(log.Contains(fmt::format("it is larger than the limit of {} bytes", kMaxReadFileSize))) << log.Text();
}

// ReadAll throws runtime_error with the file's path for a missing file. Exists sets the error code
// for a missing path and is true for both a folder and a file.
TEST_F(FileUtilsTest, FileServiceReportsMissingFiles) {
  auto file = file::MakeFile();
  const fs::path missing = root_ / "missing.json";
  try {
    file->ReadAll(missing);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file [" + missing.string() + "]");
  }
  std::error_code error;
  EXPECT_FALSE(file->Exists(missing, error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(file->Exists(root_, error));
  EXPECT_TRUE(file->Exists(Make("a.txt"), error));
}

// Names with ':', '\\', '/', '"', '*', '|', '<', '>', '?', a tab or a NUL are rejected, as are
// names with no dot and '', '.' and '..'. A dot anywhere else counts as an extension, so ".hidden"
// and "trailing." pass, and non-ASCII bytes are allowed.
TEST(FileUtils, IsValidFileNameAcceptsOnlyBareNamesWithAnExtension) {
  struct Row {
    std::string_view name;
    bool valid;
  } rows[] = {
      {"setup.exe", true},   {".hidden", true},     {"trailing.", true},       {"caf\xc3\xa9.msi", true},
      {"noext", false},      {"", false},           {".", false},              {"..", false},
      {"a:b.txt", false},    {"a\\b.txt", false},   {"../x.txt", false},       {"dir/x.txt", false},
      {"a\tb.txt", false},   {"a\"b.txt", false},   {"a*.txt", false},         {"a|b.txt", false},
      {"a<b>.txt", false},   {"a?.txt", false},     {std::string_view("a\0.txt", 6), false},
  };
  for (const auto& row : rows) EXPECT_EQ(IsValidFileName(row.name), row.valid) << row.name;
}

// A missing path returns false with nothing logged. A read-only file and an empty folder are
// removed. A folder with content stays and logs the line for a failure other than error 5.
TEST_F(FileUtilsTest, RemoveWithRetriesRemovesFilesAndEmptyFoldersOnly) {
  {
    test::LogCapture log;
    EXPECT_FALSE(RemoveWithRetries(root_ / "missing"));
    EXPECT_EQ(log.Text(), "");
  }
  const fs::path readOnly = Make("ro.txt");
  // Unlinking a file needs write rights on its folder, not on the file, so the read-only file is
  // still removed.
  fs::permissions(readOnly, fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_TRUE(RemoveWithRetries(readOnly));
  EXPECT_FALSE(fs::exists(readOnly));

  fs::create_directories(root_ / "empty");
  EXPECT_TRUE(RemoveWithRetries(root_ / "empty"));

  Make("full/a.txt");
  test::LogCapture log;
  EXPECT_FALSE(RemoveWithRetries(root_ / "full"));
  EXPECT_TRUE(log.Contains("Attempt to remove " + (root_ / "full").string() + " but failed (error != 5): "));
  EXPECT_TRUE(fs::exists(root_ / "full" / "a.txt"));
}

TEST_F(FileUtilsTest, RemoveWithRetriesReportsADeniedRemovalThatRepairCannotFix) {
  // Root bypasses permission checks, so the denial cannot happen there.
  if (::geteuid() == 0) GTEST_SKIP() << "root is never denied";
  const fs::path file = Make("locked/a.txt");
  // The folder without write rights denies removing its file. After any repair the routine tries,
  // the final-failure line must be logged.
  fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  test::LogCapture log;
  EXPECT_FALSE(RemoveWithRetries(file));
  EXPECT_TRUE(log.Contains("Attempt to remove " + file.string() + " but failed (final): ")) << log.Text();
  // Write rights are given back so TearDown can remove the tree; TearDown restores rights only on
  // root_.
  fs::permissions(root_ / "locked", fs::perms::owner_all, fs::perm_options::replace);
}

// The pattern must match the whole file name, so c.zip.part is left out. The walk goes down to
// sub/deep, but neither link is listed: not the link to a.zip, and not the link to sub, which
// would otherwise repeat b.zip.
TEST_F(FileUtilsTest, ListFilesMatchingMatchesWholeFileNamesInTheWholeTree) {
  Make("a.zip");
  Make("sub/deep/b.zip");
  Make("sub/c.zip.part");
  Make("sub/d.txt");
  fs::create_symlink(root_ / "a.zip", root_ / "link.zip");
  fs::create_directory_symlink(root_ / "sub", root_ / "linkdir");

  // The vector starts non-empty, to show the call replaces its contents rather than appending.
  std::vector<fs::directory_entry> files{fs::directory_entry(root_)};
  ListFilesMatching(root_, files, R"(.*\.zip)");
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(fs::relative(f.path(), root_).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "sub/deep/b.zip"}));

  ListFilesMatching(root_, files, "");
  // An empty pattern matches every regular file: a.zip, b.zip, c.zip.part and d.txt, with the
  // links still left out.
  EXPECT_EQ(files.size(), 4u);

  test::LogCapture log;
  ListFilesMatching(root_ / "missing", files, "");
  // A missing folder leaves the list empty.
  EXPECT_TRUE(files.empty());
  // An invalid regular expression is reported in the log rather than escaping the call.
  ListFilesMatching(root_, files, "([");
  EXPECT_TRUE(log.Contains("Failed to get list of files under " + root_.string() + ", error: ")) << log.Text();
}

TEST_F(FileUtilsTest, ListFilesMatchesNonAsciiNamesByCharacter) {
  Make("caf\xc3\xa9.log");
  std::vector<fs::directory_entry> files;
  // The '.' must match the two-byte é as one character, so matching works on decoded characters,
  // not UTF-8 bytes.
  ListFilesRecursive(root_, files, L"caf.\\.log");
  EXPECT_EQ(files.size(), 1u);
}

// The names are not in age order, so removal must go by time, not by name. With keep 2, only e
// (100 s) and d (200 s) remain. Keep 0 removes every match, and keep 5 or 9 removes none.
// other.txt never matches and always stays, and sub/e.dmp shows subfolders are searched.
TEST_F(FileUtilsTest, KeepNewestFilesRemovesTheOldestSurplus) {
  struct Row {
    int keep;
    std::vector<std::string> remaining;
  } rows[] = {
      {2, {"d.dmp", "sub/e.dmp"}},
      {5, {"a.dmp", "b.dmp", "c.dmp", "d.dmp", "sub/e.dmp"}},
      {9, {"a.dmp", "b.dmp", "c.dmp", "d.dmp", "sub/e.dmp"}},
      {0, {}},
  };
  for (const auto& row : rows) {
    const fs::path folder = root_ / ("keep" + std::to_string(row.keep));
    const char* names[] = {"b.dmp", "a.dmp", "c.dmp", "d.dmp", "sub/e.dmp"};
    const int ages[] = {400, 500, 300, 200, 100};
    // folder.filename() is relative, as Make expects a path below root_.
    for (int i = 0; i < 5; ++i) Age(Make(folder.filename() / names[i]), seconds(ages[i]));
    Make(folder.filename() / "other.txt");
    KeepNewestFiles(folder, R"(.*\.dmp)", row.keep);
    auto expected = row.remaining;
    expected.push_back("other.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Remaining(folder), expected) << row.keep;
  }
}

TEST_F(FileUtilsTest, KeepNewestFilesCreatesAMissingFolder) {
  test::LogCapture log;
  KeepNewestFiles(root_ / "cache", "", 0);
  EXPECT_TRUE(fs::is_directory(root_ / "cache"));
  // A missing folder is logged and then created.
  EXPECT_TRUE(log.Contains("Directory '" + (root_ / "cache").string() + "' does not exist, error: '")) << log.Text();
}

// The count limit runs first and removes the oldest files down to maximum, whatever their age and
// whatever the minimum. Then files older than the cutoff go while more than minimum remain. A
// maximum of 0 means no count limit.
TEST_F(FileUtilsTest, CleanupOldFilesAppliesCountThenAgeLimits) {
  // Five files aged 500, 400, 300, 200 and 100 seconds.
  const auto now = std::chrono::system_clock::now();
  struct Row {
    int minimum;
    int maximum;
    std::chrono::system_clock::time_point cutoff;
    std::vector<std::string> remaining;
    const char* why;
  } rows[] = {
      {0, 0, now, {}, "everything written before now"},
      {0, 0, now - seconds(250), {"f200", "f100"}, "only files older than the cut-off"},
      {2, 0, now, {"f200", "f100"}, "minimum kept by age"},
      {0, 3, now - seconds(1000), {"f300", "f200", "f100"}, "count limit removes the oldest regardless of age"},
      {1, 3, now, {"f100"}, "count limit, then age while more than the minimum remain"},
      {10, 0, now, {"f500", "f400", "f300", "f200", "f100"}, "minimum above the count removes nothing"},
      {5, 3, now, {"f300", "f200", "f100"}, "minimum above maximum: count limit only"},
      {0, 7, now - seconds(1000), {"f500", "f400", "f300", "f200", "f100"}, "maximum not reached, nothing old"},
  };
  int index = 0;
  for (const auto& row : rows) {
    const fs::path folder = root_ / ("case" + std::to_string(index++));
    const int ages[] = {500, 400, 300, 200, 100};
    for (int age : ages) Age(Make(folder.filename() / ("f" + std::to_string(age))), seconds(age));
    // For row {1, 3, now}: the count limit drops f500 and f400, leaving three. The age pass then
    // drops f300 and f200 and stops when only f100 is left.
    CleanupOldFiles(folder, "f.*", row.cutoff, row.minimum, row.maximum);
    auto expected = row.remaining;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Remaining(folder), expected) << row.why;
  }
}

TEST_F(FileUtilsTest, CleanupOldFilesKeepsFilesOfTheCurrentSecond) {
  const fs::path fresh = Make("logs/fresh.log");
  fs::last_write_time(fresh, fs::file_time_type::clock::now() + seconds(60));
  Age(Make("logs/old.log"), seconds(5));
  // With minimum and maximum both 0, the 5-second-old file goes. The file dated 60 seconds ahead
  // is newer than the cutoff and stays.
  CleanupOldFiles(root_ / "logs", "", std::chrono::system_clock::now(), 0, 0);
  EXPECT_EQ(Remaining(root_ / "logs"), std::vector<std::string>{"fresh.log"});
}

}  // namespace
}  // namespace halvo::fileutils
