/*
 * Tests the file-based result storage: each report given to Save is written as JSON into a
 * jsonoutput folder beside the configured program path, one fixed file per command type. A fixture
 * gives each test process its own temporary root and a fresh storage over it, and a small report
 * class feeds chosen command numbers and text. The cases cover the mapping from command to file
 * name, rejection of unknown types, replacement and recreation of the folder, cleanup after a
 * failed write under a file-size limit, permission modes under an open umask, and refusal to write
 * through planted symbolic links.
 */
#include "cli/output_boundary/file_output_storage.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utility/string_utils.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;
using test::ReadText;

// Report that returns fixed JSON and casts any int to CommandType, so values outside the enum such
// as 0 and 8 can reach Save.
class FixedReport : public IOutputBoundary {
 public:
  FixedReport(int type, std::string json) : type_(type), json_(std::move(json)) {}
  std::string ToJson() const override { return json_; }
  CommandType GetCommandType() const override { return static_cast<CommandType>(type_); }

 private:
  int type_;
  std::string json_;
};

class FileOutputStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes apart, and removing first clears leftovers of
    // an earlier run that ended before TearDown.
    root_ = fs::temp_directory_path() / ("halvo-output-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The tests expect results in root_/jsonoutput, beside the path given here rather than inside
    // it.
    paths_ = std::make_shared<HalvoPaths>(string_utils::Utf8ToWide((root_ / "halvo").string()), L"", L"/nowhere");
    storage_ = file_output_storage::MakeFileOutputStorage(paths_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ignored_);
  }
  bool Save(int type, std::string text) { return storage_->Save(std::make_shared<FixedReport>(type, std::move(text))); }

  fs::path root_;
  std::error_code ignored_;
  std::shared_ptr<HalvoPaths> paths_;
  std::unique_ptr<IOutputStorage> storage_;
};

TEST_F(FileOutputStorageTest, EachCommandWritesItsOwnResultFile) {
  const char* names[] = {"download", "apply", "scan", "list", "upgrade", "os-scan", "os-apply"};
  // Types 1 to 7 map in order onto the names array; for example, type 6 must land in the file
  // named with os-scan.
  for (int type = 1; type <= 7; ++type) {
    EXPECT_TRUE(Save(type, "{\"n\": " + std::to_string(type) + "}"));
    const auto file = root_ / "jsonoutput" / (std::string("Halvo-") + names[type - 1] + "-output.json");
    EXPECT_EQ(ReadText(file), "{\"n\": " + std::to_string(type) + "}") << file;
  }
}

TEST_F(FileOutputStorageTest, UnknownCommandTypesThrow) {
  // 0 and 8 lie just outside the valid range of 1 to 7. FAIL is reached only if Save returns
  // instead of throwing.
  for (int type : {0, 8}) {
    try {
      Save(type, "{}");
      FAIL() << type;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid command type");
    }
  }
}

TEST_F(FileOutputStorageTest, ReplacesTheOldFileAndRecreatesAMissingFolderWithoutLeftovers) {
  test::LogCapture log;
  // A long first text followed by a shorter one checks that replacement truncates rather than
  // leaving old trailing bytes. Deleting the folder between them checks that the folder is
  // recreated.
  Save(4, "a much longer first result text");
  fs::remove_all(root_ / "jsonoutput");
  Save(4, "short");
  Save(4, "second");
  const auto file = root_ / "jsonoutput" / "Halvo-list-output.json";
  EXPECT_EQ(ReadText(file), "second");
  // Exactly one entry means no temporary file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "jsonoutput"), fs::directory_iterator()), 1);
  EXPECT_TRUE(log.Contains("Saving result in '" + file.string() + "'"));
}

TEST_F(FileOutputStorageTest, AFailedWriteRemovesThePreviousResultLogsAnErrorAndReportsFalse) {
  Save(3, "old result");
  const auto file = root_ / "jsonoutput" / "Halvo-scan-output.json";
  ASSERT_TRUE(fs::exists(file));
  // A file-size limit below the report's size (but far above the log's) makes the write fail.
  constexpr rlim_t kLimit = 8u << 20;
  const std::string report(2 * kLimit, 'r');
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes the oversized write fail with an error instead of killing the test
  // process.
  const auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  test::LogCapture log;
  bool written = true;
  EXPECT_NO_THROW(written = Save(3, report));
  EXPECT_FALSE(written);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);
  // The limit is restored before these checks. The old result must be gone, not kept beside a
  // failed new one.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "jsonoutput"), fs::directory_iterator()), 0)
      << "no temporary file is left";
  EXPECT_TRUE(log.Contains("Failed to save result in '" + file.string() + "'"));
}

// Sets the creation mask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST_F(FileOutputStorageTest, ResultFolderAndFileAreNotWritableByOthersWhateverTheUmask) {
  // With a zero mask nothing is masked off, so 0755 and 0644 must come from modes the storage sets
  // itself.
  ScopedUmask open(0);
  Save(3, "{}");
  EXPECT_EQ(ModeOf(root_ / "jsonoutput"), 0755u);
  EXPECT_EQ(ModeOf(root_ / "jsonoutput" / "Halvo-scan-output.json"), 0644u);
}

// Somebody who could write to the result folder plants links where the program will write;
// the file they point to must stay as it is.
TEST_F(FileOutputStorageTest, PlantedLinksAreNotWrittenThrough) {
  const auto folder = root_ / "jsonoutput";
  const auto file = folder / "Halvo-scan-output.json";
  // Each row plants a symlink at one name the storage may write to: either the temporary name
  // built from the result path, the process id and kTempSuffix, or the result path itself.
  struct Row {
    fs::path link;
    const char* why;
  } rows[] = {
      {fs::path(file.string() + "." + std::to_string(::getpid()) + std::string(file_output_storage::kTempSuffix)),
       "the temporary name a process id makes"},
      {file, "the result file itself"},
  };
  for (const auto& row : rows) {
    // The folder and the victim are rebuilt for each row so that one row's outcome cannot satisfy
    // the next.
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto victim = root_ / "victim.txt";
    { std::ofstream(victim) << "precious"; }
    fs::create_symlink(victim, row.link);
    Save(3, "{\"result\": 1}");
    // The victim keeps its text and the result is a regular file holding the new report, so the
    // link was replaced rather than followed.
    EXPECT_EQ(ReadText(victim), "precious") << row.why;
    EXPECT_EQ(ReadText(file), "{\"result\": 1}") << row.why;
    EXPECT_FALSE(fs::is_symlink(file)) << row.why;
  }
}

}  // namespace
}  // namespace halvo
