#include "platform/file_modes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_files.h"
#include <soci/soci.h>

#include "common/storage/db_builder.h"
#include "common/storage/db_pre_download_cache.h"
#include "common/utility/db_utils.h"
#include "patchers/keltowpm/storage/keltowpm_storage.h"
#include "platform/boot_marker.h"
#include "platform/named_lock.h"

namespace halvo::platform {
namespace {

namespace fs = std::filesystem;
using test::ModeOf;

// Runs under umask 000, the worst a caller can hand us.
class FileModesTest : public ::testing::Test {
 protected:
  FileModesTest() : savedMask_(::umask(0)) {}
  ~FileModesTest() override { ::umask(savedMask_); }

  mode_t savedMask_;
  test::TempFolder folder_;
};

TEST_F(FileModesTest, CreatedFoldersAndFilesGetFixedModes) {
  const auto root = folder_.Path();
  struct Row {
    const char* what;
    std::function<void()> create;
    std::vector<std::pair<fs::path, mode_t>> expected;
  } rows[] = {
      {"folders with their parents",
       [&] {
         std::error_code error;
         EXPECT_TRUE(CreateFolders(root / "a" / "b" / "c", error)) << error.message();
       },
       {{root / "a", 0755}, {root / "a" / "b", 0755}, {root / "a" / "b" / "c", 0755}}},
      {"a new file",
       [&] {
         const int fd = OpenCreating(root / "file", O_WRONLY);
         EXPECT_GE(fd, 0);
         ::close(fd);
       },
       {{root / "file", 0644}}},
      {"lock files and their folder",
       [&] {
         ::setenv(kLockDirVariable, (root / "locks").c_str(), 1);
         EXPECT_TRUE(NamedLock::Create("Global\\keltormm_patching"));
       },
       {{root / "locks", 0755}, {root / "locks" / "keltormm_patching.lock", 0644}}},
      {"the first-run marker, its lock and folder",
       [&] {
         ::setenv(kRunDirVariable, (root / "run").c_str(), 1);
         EXPECT_TRUE(ClaimFirstRunAfterBoot("marker", "boot-1"));
       },
       {{root / "run", 0755}, {root / "run" / "marker", 0644}, {root / "run" / "marker.lock", 0644}}},
      {"the pre-download cache folder",
       [&] { db_pre_download_cache::CreatePatchesFolder(root / "cache" / "3pp"); },
       {{root / "cache", 0755}, {root / "cache" / "3pp", 0755}}},
      // The patching database keeps the proxy password.
      {"the patching database",
       [&] { EXPECT_TRUE(DBBuilder((root / "patching.db3").wstring()).CreateDatabase()); },
       {{root / "patching.db3", 0600}}},
      {"the pre-download cache database",
       [&] { EXPECT_TRUE(DBPreDownloadCache(root / "3pp").Open(root / "pre-download-cache.db3")); },
       {{root / "pre-download-cache.db3", 0600}}},
      {"the KeltoWPM database",
       [&] { EXPECT_TRUE(keltowpm::Storage((root / "wpm" / "keltormm_patching.db3").wstring()).Open()); },
       {{root / "wpm" / "keltormm_patching.db3", 0600}}},
  };
  for (const auto& row : rows) {
    row.create();
    for (const auto& [path, mode] : row.expected) EXPECT_EQ(ModeOf(path), mode) << row.what << ": " << path;
  }
}

// SQLite gives the journal and the WAL files it makes beside a database the database's mode.
TEST_F(FileModesTest, DatabaseSideFilesGetTheDatabasesMode) {
  for (const std::string journalMode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journalMode);
    const auto database = folder_.Path() / ("side-" + journalMode + ".db3");
    soci::session session;
    db_utils::OpenSqlite(session, database);
    session << "PRAGMA journal_mode = " + journalMode;
    session << "CREATE TABLE t (x TEXT)";
    soci::transaction transaction(session);
    session << "INSERT INTO t (x) VALUES ('secret')";
    const auto side = database.string() + (journalMode == "WAL" ? "-wal" : "-journal");
    ASSERT_TRUE(fs::exists(side));
    EXPECT_EQ(ModeOf(side), 0600u);
    transaction.commit();
  }
}

TEST_F(FileModesTest, ExistingFoldersAndFilesKeepTheirModes) {
  const auto folder = folder_.Path() / "kept";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  const auto file = folder / "file";
  test::WriteText(file, "x");
  ::chmod(file.c_str(), 0600);

  std::error_code error;
  EXPECT_TRUE(CreateFolders(folder, error));
  const int fd = OpenCreating(file, O_WRONLY);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_FALSE(CreateFolder(folder, error));
  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_FALSE(CreateFolders(file / "below", error)) << "a file is in the way";
}

TEST_F(FileModesTest, AnExclusiveCreateRefusesWhatIsAlreadyThere) {
  const auto victim = folder_.Path() / "victim";
  test::WriteText(victim, "precious");
  const auto link = folder_.Path() / "link";
  fs::create_symlink(victim, link);
  for (const auto& path : {link, victim}) {
    EXPECT_EQ(OpenCreating(path, O_WRONLY | O_EXCL | O_NOFOLLOW), -1) << path;
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(test::ReadText(victim), "precious");
}

}  // namespace
}  // namespace halvo::platform
