/*
 * Tests of the pre-download cache, which keeps installers as files in a cache folder with
 * TPP_CACHE rows naming each file, its SHA-256 and its patch ID. The fixture gives each test a
 * temporary folder holding the database path, the cache folder and a downloads folder, and points
 * the platform's named locks at a lock folder inside it. Make builds a cache through the factory;
 * Download writes an installer and returns its path and digest. Rows and CacheFolderNames read the
 * database and the folder directly, so tests check state without relying on the cache's own
 * answers. The tests cover opening, creating and migrating the database, moving a damaged one
 * aside, adding and fetching with digest checks, the machine-wide cache lock, pruning, and
 * refusing row names that reach outside the cache folder.
 */
#include "common/storage/db_pre_download_cache.h"

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <sys/resource.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "common/data/patch_records.h"
#include "common/utility/db_utils.h"
#include "common/utility/sha256_validator.h"
#include "common/utility/work_names.h"
#include "platform/named_lock.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using test::TempFolder;

class PreDownloadCacheTest : public ::testing::Test {
 protected:
  // Creates the storage and downloads folders but not the cache folder, which the cache makes
  // itself on open. The named locks are pointed at a folder inside the temporary folder,
  // overwriting any value already set, so these tests do not contend with locks elsewhere on the
  // machine.
  PreDownloadCacheTest()
      : dbPath_(folder_ / "storage" / "pre-download-cache.db3"),
        cacheFolder_(folder_ / "pre-download_cache" / "3pp"),
        downloads_(folder_ / "downloads") {
    std::filesystem::create_directories(dbPath_.parent_path());
    std::filesystem::create_directories(downloads_);
    ::setenv(platform::kLockDirVariable, (folder_ / "locks").c_str(), 1);
  }
  // Unsets the lock folder so it does not outlive the temporary folder that held it.
  ~PreDownloadCacheTest() override { ::unsetenv(platform::kLockDirVariable); }

  // The factory opens the database itself, so a failure to open shows only in the log and in the
  // answers of later calls.
  std::unique_ptr<IPreDownloadCache> Make() {
    return db_pre_download_cache::MakeDBPreDownloadCache(dbPath_.wstring(), cacheFolder_.wstring());
  }
  // A downloaded installer and its digest.
  std::pair<std::filesystem::path, std::string> Download(const std::string& name, const std::string& content) {
    // Writes the installer into the downloads folder and returns its path with the SHA-256 of the
    // bytes as written, which is what AddFile is given.
    const auto path = downloads_ / name;
    test::WriteText(path, content);
    return {path, sha256_validator::FileSha256(path)};
  }
  // Opens a separate session on every call so the count reflects what the cache has committed; the
  // where text is pasted into the SQL and comes only from the tests themselves.
  long long Rows(const std::string& where = "1 = 1") {
    soci::session session;
    db_utils::OpenSqlite(session, dbPath_);
    long long count = 0;
    session << "SELECT COUNT(*) FROM TPP_CACHE WHERE " + where, soci::into(count);
    return count;
  }
  // Checks only for the file in the cache folder, not for its row.
  bool Cached(const std::string& name) { return std::filesystem::exists(cacheFolder_ / name); }
  // The files in the cache folder, working copies included.
  std::vector<std::string> CacheFolderNames() {
    // Lists only the direct entries of the cache folder and sorts them, so comparisons do not
    // depend on directory order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolder_)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder folder_;
  std::filesystem::path dbPath_;
  std::filesystem::path cacheFolder_;
  std::filesystem::path downloads_;
};

// The first Make finds neither folder nor database and creates both; the second, on the same
// paths, must open them without creating anything, yet still runs the migration check.
TEST_F(PreDownloadCacheTest, OpensOrCreatesItsDatabaseAndFolder) {
  {
    test::LogCapture log;
    auto cache = Make();
    EXPECT_TRUE(log.Contains("Successfully created patches folder. Path: " + cacheFolder_.string()));
    EXPECT_TRUE(log.Contains("Successfully created pre-download cache DB"));
    EXPECT_TRUE(log.Contains("Pre-download cache DB migration is not needed"));
    EXPECT_TRUE(log.Contains("Successfully opened pre-download cache DB"));
    // Vacuum works on a freshly created database.
    EXPECT_TRUE(cache->Vacuum());
  }
  test::LogCapture log;
  auto again = Make();
  EXPECT_FALSE(log.Contains("Successfully created pre-download cache DB"));
  EXPECT_FALSE(log.Contains("Successfully created patches folder"));
  EXPECT_TRUE(log.Contains("Pre-download cache DB migration is not needed"));
  EXPECT_TRUE(again->Contains("x", "y") == false);
}

TEST_F(PreDownloadCacheTest, AClosedCacheAnswersFalseSilently) {
  // Removing the storage folder makes opening fail, since the cache creates its own folder but not
  // the database's parent folder.
  std::filesystem::remove_all(dbPath_.parent_path());
  std::unique_ptr<IPreDownloadCache> cache;
  {
    test::LogCapture log;
    cache = Make();
    EXPECT_TRUE(log.Contains("Failed to open SQLite DB [" + dbPath_.string() + "]. Error: ["));
  }
  // The cache folder is created even when the database could not be opened.
  EXPECT_TRUE(std::filesystem::is_directory(cacheFolder_));
  const auto [file, sha] = Download("a.exe", "A");
  std::uint32_t count = 0;
  std::string out;
  test::LogCapture log;
  // On a cache whose database never opened, every call returns false, and the empty log shows that
  // none of them reports anything.
  EXPECT_FALSE(cache->AddFile(sha, "p1", file));
  EXPECT_FALSE(cache->GetFile(sha, "p1", downloads_.string(), out));
  EXPECT_FALSE(cache->RemoveFiles("p1", count));
  EXPECT_FALSE(cache->Contains(sha, "p1"));
  EXPECT_FALSE(cache->Clear(count));
  EXPECT_FALSE(cache->DeleteOldAndRejected({}, count));
  EXPECT_FALSE(cache->Vacuum());
  EXPECT_EQ(log.Text(), "");
}

TEST_F(PreDownloadCacheTest, AddFindAndTakeOutAFile) {
  auto cache = Make();
  // The content holds a zero byte; the length is given so the std::string keeps all ten bytes and
  // the copy fetched later can be compared byte for byte.
  const auto [file, sha] = Download("setup.exe", std::string("MZ\0\1binary", 10));
  test::LogCapture log;
  // Adding copies the installer into the cache folder under its own file name and writes a row for
  // its digest and patch ID.
  ASSERT_TRUE(cache->AddFile(sha, "p1", file));
  EXPECT_TRUE(log.Contains("Successfully added file to pre-download cache DB. Filename: " + file.string() +
                           ", SHA-256: " + sha + ", Patch ID: p1"));
  EXPECT_TRUE(Cached("setup.exe"));
  // Contains needs both the digest and the patch ID to match a row.
  EXPECT_TRUE(cache->Contains(sha, "p1"));
  EXPECT_FALSE(cache->Contains(sha, "p2"));
  // Digest lookup is an exact text match: the upper-case form of a row stored in lower case is not
  // found.
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(cache->Contains(upper, "p1")) << "the lookup is exact";

  const auto destination = folder_ / "install";
  std::filesystem::create_directories(destination);
  std::string out;
  // GetFile copies the cached file into the destination folder under its cached name and reports
  // the full path through out.
  ASSERT_TRUE(cache->GetFile(sha, "p1", destination.string(), out));
  EXPECT_EQ(out, (destination / "setup.exe").string());
  EXPECT_EQ(test::ReadText(out), std::string("MZ\0\1binary", 10));
  EXPECT_TRUE(log.Contains("Successfully read file from pre-download cache DB. Filename: setup.exe, SHA-256: " + sha));

  // A copy that a killed run left under the installer's name is replaced; nothing else is left.
  test::WriteText(out, "stale half copy");
  // Fetching again over the stale file must give the full content, and the destination must hold
  // that one file only, with no working copy left.
  std::string again;
  ASSERT_TRUE(cache->GetFile(sha, "p1", destination.string(), again));
  EXPECT_EQ(test::ReadText(again), std::string("MZ\0\1binary", 10));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(destination), {}), 1);
  // A digest with no row fails and logs the digest and patch ID asked for.
  EXPECT_FALSE(cache->GetFile("other", "p1", destination.string(), again));
  EXPECT_TRUE(log.Contains("Failed to read file from pre-download cache DB. SHA-256: other, Patch ID: p1"));
}

constexpr std::string_view kBadEntryLine =
    "Pre-download cache file is missing or does not match its SHA-256; the entry is removed and the installer will "
    "be downloaded again. Filename: ";

TEST_F(PreDownloadCacheTest, ACopyWithAnotherDigestIsNotTrustedAndItsEntryGoes) {
  auto cache = Make();
  // The row is added with the digest of the original content, then the cached file is overwritten,
  // so the cached copy no longer matches its row.
  const auto [file, sha] = Download("setup.exe", "original");
  ASSERT_TRUE(cache->AddFile(sha, "p1", file));
  test::WriteText(cacheFolder_ / "setup.exe", "tampered");
  const auto destination = folder_ / "install";
  std::filesystem::create_directories(destination);
  std::string out;
  test::LogCapture log;
  // The digest is checked on the copy in the destination; on a mismatch that copy is deleted, and
  // the cached file and its row are removed as well.
  EXPECT_FALSE(cache->GetFile(sha, "p1", destination.string(), out));
  EXPECT_TRUE(log.Contains("Failed to validate file SHA-256. File: " + (destination / "setup.exe").string() +
                           ", Expected SHA-256: " + sha));
  EXPECT_TRUE(log.Contains(std::string(kBadEntryLine) + "setup.exe, SHA-256: " + sha + ", Patch ID: p1"));
  EXPECT_TRUE(std::filesystem::is_empty(destination));
  EXPECT_FALSE(Cached("setup.exe"));
  EXPECT_EQ(Rows(), 0);

  // A row whose file is gone is dropped the same way, after the copy's own error line.
  ASSERT_TRUE(cache->AddFile(sha, "p1", file));
  // Here the cached file is removed outright; the fetch fails, logs the missing file, and then
  // drops the row.
  std::filesystem::remove(cacheFolder_ / "setup.exe");
  test::LogCapture goneLog;
  EXPECT_FALSE(cache->GetFile(sha, "p1", destination.string(), out));
  EXPECT_EQ(Rows(), 0);
  const std::string gone = goneLog.Text();
  // Both lines must appear, and the missing-file line must come before the removal line.
  const auto missingAt = gone.find("Patch file doesn't exist. File: " + (cacheFolder_ / "setup.exe").string() + ".");
  const auto removedAt = gone.find(std::string(kBadEntryLine) + "setup.exe, SHA-256: " + sha + ", Patch ID: p1");
  ASSERT_NE(missingAt, std::string::npos) << gone;
  ASSERT_NE(removedAt, std::string::npos) << gone;
  EXPECT_LT(missingAt, removedAt);

  // A row stored with an upper-case digest is found with that text and accepted.
  auto [file2, sha2] = Download("tool.exe", "tool");
  // Stores a row under the upper-case text of the digest; fetching with that same text succeeds,
  // so the check of the file against the row accepts the upper-case form even though lookups are
  // exact.
  std::string upper = sha2;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(cache->AddFile(upper, "p2", file2));
  EXPECT_TRUE(cache->GetFile(upper, "p2", destination.string(), out));
}

// "Already in the cache" holds only for a row whose file is there with the row's digest; any
// other row of that digest is removed with its file, so the next fetch stores a good copy.
TEST_F(PreDownloadCacheTest, ContainsIntactTrustsOnlyAFileWithItsRowsDigest) {
  // Each case damages the cached file one way; intact says whether the row and the file should
  // survive the check.
  struct Row {
    std::string why;
    std::function<void(const std::filesystem::path& cached)> damage;
    bool intact;
  };
  const std::vector<Row> rows{
      {"untouched", [](const auto&) {}, true},
      {"truncated by a kill", [](const auto& f) { std::filesystem::resize_file(f, 3); }, false},
      {"file gone", [](const auto& f) { std::filesystem::remove(f); }, false},
      {"another file", [](const auto& f) { test::WriteText(f, "other installer"); }, false},
  };
  auto cache = Make();
  const auto [file, sha] = Download("setup.exe", "a complete installer");
  // Every pass adds again, since a failed check removed the row and the file, then damages and
  // checks; RemoveFiles at the end clears an intact entry so the next pass starts from the same
  // state.
  for (const auto& row : rows) {
    ASSERT_TRUE(cache->AddFile(sha, "p1", file)) << row.why;
    row.damage(cacheFolder_ / "setup.exe");
    test::LogCapture log;
    // ContainsIntact removes a damaged entry as it answers, so afterwards the row count, the
    // cached file and plain Contains all agree with its answer.
    EXPECT_EQ(cache->ContainsIntact(sha, "p1"), row.intact) << row.why;
    EXPECT_EQ(log.Contains(kBadEntryLine), !row.intact) << row.why;
    EXPECT_EQ(Rows(), row.intact ? 1 : 0) << row.why;
    EXPECT_EQ(Cached("setup.exe"), row.intact) << row.why;
    EXPECT_EQ(cache->Contains(sha, "p1"), row.intact) << row.why;
    std::uint32_t count = 0;
    cache->RemoveFiles("p1", count);
  }
  // An unknown patch ID gives false.
  EXPECT_FALSE(cache->ContainsIntact(sha, "none"));
}

TEST_F(PreDownloadCacheTest, AFailedAddRemovesOnlyWhatItAdded) {
  auto cache = Make();
  const auto [first, sha1] = Download("a.exe", "one");
  ASSERT_TRUE(cache->AddFile(sha1, "p1", first));

  test::LogCapture log;
  // Adding a source file that does not exist fails before any row is written; the patch's earlier
  // row and file stay, and no working copy is left in the folder.
  EXPECT_FALSE(cache->AddFile("sha", "p1", downloads_ / "missing.exe"));
  EXPECT_TRUE(log.Contains("Patch file doesn't exist. File: " + (downloads_ / "missing.exe").string() + "."));
  EXPECT_FALSE(log.Contains("Successfully added file to pre-download cache DB"));
  EXPECT_EQ(Rows(), 1) << "the patch's earlier row stays";
  EXPECT_TRUE(cache->ContainsIntact(sha1, "p1"));
  EXPECT_EQ(CacheFolderNames(), std::vector<std::string>{"a.exe"});
}

// Two runs that fetched the same installer both store it: one row, one complete file, and
// neither run's add undoes the other's.
TEST_F(PreDownloadCacheTest, TwoRunsStoringTheSameInstallerKeepOneGoodEntry) {
  // Two cache objects on the same database and folder stand for two runs.
  auto first = Make();
  auto second = Make();
  const auto [file, sha] = Download("setup.exe", "the installer");
  // The second run's copy sits in a sub-folder with the same name and content, so its digest
  // equals the first one's.
  const auto [copy, same] = Download("run2/setup.exe", "the installer");
  ASSERT_TRUE(first->AddFile(sha, "p1", file));
  // The second add of the same digest, patch and name still succeeds, leaving a single row and one
  // file under the installer's name.
  ASSERT_TRUE(second->AddFile(same, "p1", copy));
  EXPECT_EQ(Rows(), 1);
  EXPECT_TRUE(first->ContainsIntact(sha, "p1"));
  EXPECT_EQ(CacheFolderNames(), std::vector<std::string>{"setup.exe"});

  // A file under the name without a row (a run killed before its row) is replaced.
  {
    soci::session session;
    db_utils::OpenSqlite(session, dbPath_);
    session << "DELETE FROM TPP_CACHE";
  }
  // Leaves a cut-short file under the name with no row; the add must replace it with the whole
  // installer, so the first cache then finds the entry intact.
  test::WriteText(cacheFolder_ / "setup.exe", "the inst");
  ASSERT_TRUE(second->AddFile(same, "p1", copy));
  EXPECT_TRUE(first->ContainsIntact(sha, "p1"));
}

// Placing a file and writing its row happen under the cache's machine-wide lock: while another
// run holds it, an add copies its working file and then waits, placing nothing.
TEST_F(PreDownloadCacheTest, AnAddPlacesNothingWhileAnotherRunHoldsTheLock) {
  auto cache = Make();
  const auto [file, sha] = Download("setup.exe", "the installer");
  // The test takes the cache's named lock itself with TryLock, as another run would hold it.
  auto held = platform::NamedLock::Create(db_pre_download_cache::kCacheLockName);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->TryLock());
  // The add runs on another thread; file and sha are copied into named captures because structured
  // bindings cannot be captured directly before C++20.
  auto added = std::async(std::launch::async,
                          [&cache, file = file, sha = sha] { return cache->AddFile(sha, "p1", file); });
  // The working copy shows the add has reached the lock; give it time to get past it, were it free.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for up to ten seconds until the add's working copy appears in the cache folder.
  while (CacheFolderNames().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exactly one entry means the working copy exists and nothing has been placed under the
  // installer's name yet.
  ASSERT_EQ(CacheFolderNames().size(), 1u);
  // The add must still be blocked after 300 ms, with neither the installer's file nor its row in
  // place.
  EXPECT_EQ(added.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(Cached("setup.exe"));
  EXPECT_EQ(Rows(), 0);
  // Unlock returns zero on success; the add then completes, and its working copy becomes the
  // installer's file, leaving only that name and one row.
  ASSERT_EQ(held->Unlock(), 0);
  EXPECT_TRUE(added.get());
  EXPECT_EQ(CacheFolderNames(), std::vector<std::string>{"setup.exe"});
  EXPECT_EQ(Rows(), 1);
}

// A run killed while it copied into the cache leaves a working copy and no row; the next run
// that opens the cache removes it, and leaves a live run's working copy alone.
TEST_F(PreDownloadCacheTest, OpeningRemovesCopiesOfKilledRunsOnly) {
  // The first Make only creates the cache folder.
  Make();
  // A working name built by hand from the work-name prefix, which the cache is expected to treat
  // as left by a killed run; the live name comes from MakeWorkName in this running process.
  const auto dead = std::string(work_names::kWorkNamePrefix) + "4194305-0123456789abcdef";
  const auto live = work_names::MakeWorkName();
  test::WriteText(cacheFolder_ / dead, "half an installer");
  test::WriteText(cacheFolder_ / live, "being copied");
  test::WriteText(cacheFolder_ / "setup.exe", "cached");
  // Opening again runs the cleanup: the dead run's copy goes, while the live copy and the cached
  // installer stay.
  Make();
  EXPECT_EQ(CacheFolderNames(), (std::vector<std::string>{live, "setup.exe"}));
}

TEST_F(PreDownloadCacheTest, AnotherPatchsInstallerOfTheSameNameIsLeftAlone) {
  auto cache = Make();
  // p1 holds setup.exe; p2 holds keep.exe and then tries to add another file that is also named
  // setup.exe.
  const auto [mine, sha1] = Download("setup.exe", "first patch");
  ASSERT_TRUE(cache->AddFile(sha1, "p1", mine));
  const auto [other, sha2] = Download("other/setup.exe", "second patch");
  const auto [keep, sha3] = Download("keep.exe", "second patch, earlier file");
  ASSERT_TRUE(cache->AddFile(sha3, "p2", keep));

  test::LogCapture log;
  // The add is refused because the name already belongs to p1; p1's file keeps its content, and
  // p2's earlier row is kept.
  EXPECT_FALSE(cache->AddFile(sha2, "p2", other));
  EXPECT_TRUE(log.Contains("the file name is already cached for another patch"));
  EXPECT_EQ(test::ReadText(cacheFolder_ / "setup.exe"), "first patch");
  EXPECT_TRUE(cache->Contains(sha1, "p1"));
  EXPECT_TRUE(cache->Contains(sha3, "p2")) << "the add fails for this file only";
  EXPECT_EQ(Rows(), 2);
}

TEST_F(PreDownloadCacheTest, RemoveAndClear) {
  auto cache = Make();
  const auto [a, shaA] = Download("a.exe", "a");
  const auto [b, shaB] = Download("b.exe", "b");
  const auto [c, shaC] = Download("c.exe", "c");
  ASSERT_TRUE(cache->AddFile(shaA, "p1", a));
  ASSERT_TRUE(cache->AddFile(shaB, "p1", b));
  ASSERT_TRUE(cache->AddFile(shaC, "p2", c));

  // The count starts at 99 to show that RemoveFiles overwrites it: zero for an unknown patch, two
  // for p1.
  std::uint32_t count = 99;
  test::LogCapture log;
  EXPECT_TRUE(cache->RemoveFiles("unknown", count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(log.Contains("No file found in pre-download cache DB to remove. Patch ID: unknown"));
  EXPECT_TRUE(cache->RemoveFiles("p1", count));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(log.Contains("Successfully removed files from pre-download cache DB. Patch ID: p1. Deleted files: 2"));
  // Only p1's files go; p2's c.exe stays.
  EXPECT_FALSE(Cached("a.exe") || Cached("b.exe"));
  EXPECT_TRUE(Cached("c.exe"));

  // A stray file in a sub-folder has no row; Clear removes it too, but the reported count is one,
  // the number of rows deleted, not of files.
  test::WriteText(cacheFolder_ / "sub" / "stray.bin", "x");
  EXPECT_TRUE(cache->Clear(count));
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(log.Contains("Deleted all files from pre-download cache DB. Deleted files: 1"));
  EXPECT_EQ(Rows(), 0);
  EXPECT_FALSE(Cached("c.exe"));
  EXPECT_FALSE(Cached("sub/stray.bin"));
}

TEST_F(PreDownloadCacheTest, DropsPatchesTheScanNoLongerApproves) {
  auto cache = Make();
  // Each patch ID gets one installer named after it, with the ID as its content, so every digest
  // differs.
  for (const char* id : {"approved", "rejected", "gone", "twice"}) {
    const auto [file, sha] = Download(std::string(id) + ".exe", id);
    ASSERT_TRUE(cache->AddFile(sha, id, file));
  }
  // Builds a report entry for the ID with the given status; every other argument is constant.
  auto entry = [](const std::string& id, int status) {
    Patch patch;
    patch.id = id;
    return PatchReportEntry(0, patch, status, 1, PatchError(), nullptr, "", "", "");
  };
  // The first entry of an id counts (engines report in provider order).
  const std::vector<PatchReportEntry> entries{entry("approved", 1), entry("rejected", 3), entry("twice", 2),
                                              entry("twice", 1)};
  // approved is kept; rejected and twice are dropped for their statuses, with twice judged by its
  // first entry even though its second carries the same status as approved; gone has no entry at
  // all and is dropped too.
  std::uint32_t count = 5;
  test::LogCapture log;
  EXPECT_TRUE(cache->DeleteOldAndRejected(entries, count));
  // DeleteOldAndRejected adds to the count passed in: three removed plus the starting five gives
  // eight.
  EXPECT_EQ(count, 8u) << "the running count is added to";
  EXPECT_TRUE(log.Contains("Deleted old and rejected files from pre-download cache DB. Deleted files: 8"));
  EXPECT_EQ(Rows(), 1);
  EXPECT_TRUE(Cached("approved.exe"));
  EXPECT_FALSE(Cached("gone.exe"));

  count = 0;
  // With no entries at all, the one remaining row goes, so the count is one.
  EXPECT_TRUE(cache->DeleteOldAndRejected({}, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(PreDownloadCacheTest, MigratesInstallersStoredInsideTheDatabase) {
  // Fifteen bytes with embedded zero bytes; the explicit length keeps them all.
  const std::string bytes("\x4d\x5a\x00\x00\xff installer", 15);
  {
    soci::session session;
    db_utils::OpenSqlite(session, dbPath_);
    // Builds the older schema, in which installers sit in a file_blob column: one good row, one
    // with an empty file name, one with an empty blob and one with a NULL blob.
    session << "CREATE TABLE TPP_CACHE (filename text, sha256 text, patch_id text, timestamp text, file_blob blob)";
    session << "INSERT INTO TPP_CACHE VALUES ('a.exe', 's', 'p1', 't', :b)", soci::use(bytes, "b");
    session << "INSERT INTO TPP_CACHE VALUES ('', 's', 'p2', 't', x'01')";
    session << "INSERT INTO TPP_CACHE VALUES ('empty.exe', 's', 'p3', 't', x'')";
    session << "INSERT INTO TPP_CACHE VALUES ('null.exe', 's', 'p4', 't', NULL)";
  }
  test::LogCapture log;
  auto cache = Make();
  EXPECT_TRUE(log.Contains("Successfully migrated file from pre-download cache DB. Filename: a.exe"));
  // The empty file name and the empty blob are each logged as skipped; the NULL-blob row writes no
  // file either.
  EXPECT_TRUE(log.Contains("Failed to read filename from pre-download cache DB during migration. File will be skipped."));
  EXPECT_TRUE(log.Contains(
      "Failed to read blob from pre-download cache DB during migration. File will be skipped. Filename: empty.exe"));
  EXPECT_TRUE(log.Contains("Successfully opened pre-download cache DB"));
  EXPECT_EQ(test::ReadText(cacheFolder_ / "a.exe"), bytes);
  EXPECT_FALSE(Cached("empty.exe") || Cached("null.exe"));
  // All four rows stay after migration, including the skipped ones, but the file_blob column is
  // dropped.
  EXPECT_EQ(Rows(), 4) << "skipped rows stay";
  soci::session session;
  db_utils::OpenSqlite(session, dbPath_);
  // Starts at one, so the check fails unless the query writes zero.
  int blobColumns = 1;
  session << "SELECT COUNT(*) FROM pragma_table_info('TPP_CACHE') WHERE name = 'file_blob'", soci::into(blobColumns);
  EXPECT_EQ(blobColumns, 0);
  // The migrated row answers lookups by its digest and patch ID like any other row.
  EXPECT_TRUE(cache->Contains("s", "p1"));
}

// An installer moved out of an old database is written whole or skipped: behind a name that leads
// to a full device its bytes never land, and it is not reported as migrated.
TEST_F(PreDownloadCacheTest, AMigratedInstallerThatCannotBeWrittenWholeIsSkipped) {
  const std::string bytes = "MZ installer";
  {
    soci::session session;
    db_utils::OpenSqlite(session, dbPath_);
    session << "CREATE TABLE TPP_CACHE (filename text, sha256 text, patch_id text, timestamp text, file_blob blob)";
    session << "INSERT INTO TPP_CACHE VALUES ('full.exe', 's', 'p1', 't', :b)", soci::use(bytes, "b");
    session << "INSERT INTO TPP_CACHE VALUES ('b.exe', 's', 'p2', 't', :b)", soci::use(bytes, "b");
  }
  std::filesystem::create_directories(cacheFolder_);
  // full.exe in the cache folder is a link to /dev/full, where every write fails with no space
  // left, so migrating that row cannot write its bytes.
  std::filesystem::create_symlink("/dev/full", cacheFolder_ / "full.exe");
  test::LogCapture log;
  auto cache = Make();
  const std::string full = (cacheFolder_ / "full.exe").string();
  // The write error carries the filesystem error text together with the path and the system's
  // message.
  EXPECT_TRUE(log.Contains("Failed to write to file " + full + ", error: filesystem error: cannot write file: " +
                           "No space left on device [" + full + "] No space left on device\n"))
      << log.Text();
  EXPECT_TRUE(log.Contains(
      "Failed to write output file for writing during migration. File will be skipped. Filename: full.exe"));
  EXPECT_FALSE(log.Contains("Successfully migrated file from pre-download cache DB. Filename: full.exe"));
  // The failure skips only full.exe; b.exe is still migrated whole.
  EXPECT_TRUE(log.Contains("Successfully migrated file from pre-download cache DB. Filename: b.exe"));
  EXPECT_EQ(test::ReadText(cacheFolder_ / "b.exe"), bytes);
}

// A cache database that is not one (garbage, cut short) is moved aside and a fresh one takes
// its place; installers left without a row stay where they are, as pruning,
// which goes by the rows, leaves them.
TEST_F(PreDownloadCacheTest, ADamagedDatabaseIsMovedAsideAndRecreated) {
  // The name with no index is the database path with .damaged appended.
  const auto aside = db_pre_download_cache::DamagedPath(dbPath_);
  EXPECT_EQ(aside, std::filesystem::path(dbPath_.string() + ".damaged"));
  // A database of several pages, cut to its first pages.
  const auto truncated = [&] {
    {
      auto cache = Make();
      // Sixty rows with file names over 200 characters long make the database span several pages
      // before it is cut to half its size.
      for (int i = 0; i < 60; ++i) {
        const auto [file, sha] = Download("t" + std::to_string(i) + std::string(200, 'x') + ".exe", "t");
        ASSERT_TRUE(cache->AddFile(sha, "p" + std::to_string(i), file));
      }
    }
    std::filesystem::resize_file(dbPath_, std::filesystem::file_size(dbPath_) / 2);
    // Removes the installers the build placed, so that after the damage the cache folder holds
    // only left.exe.
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolder_)) std::filesystem::remove(entry);
  };
  struct Row {
    std::string name;
    std::function<void()> damage;
  };
  const Row rows[] = {
      {"garbage", [&] { test::WriteText(dbPath_, std::string(5000, '\x5a')); }},
      {"a text file", [&] { test::WriteText(dbPath_, "this is not a database\n"); }},
      {"truncated", truncated},
  };
  // Each case starts from empty storage and cache folders, damages the database, and adds a stale
  // journal beside it and an installer that has no row.
  for (const auto& row : rows) {
    std::filesystem::remove_all(dbPath_.parent_path());
    std::filesystem::create_directories(dbPath_.parent_path());
    std::filesystem::remove_all(cacheFolder_);
    row.damage();
    const std::string damaged = test::ReadText(dbPath_);
    test::WriteText(dbPath_.string() + "-journal", "a stale journal");
    test::WriteText(cacheFolder_ / "left.exe", "an installer without a row");

    test::LogCapture log;
    auto cache = Make();
    // Exactly one damaged line, naming the move to the .damaged path, and the cache still opens on
    // a new database.
    EXPECT_EQ(log.Count("Pre-download cache DB [" + dbPath_.string() + "] is damaged ("), 1) << row.name << log.Text();
    EXPECT_TRUE(log.Contains("; it was moved to [" + aside.string() + "] and a new one is created")) << row.name;
    EXPECT_TRUE(log.Contains("Successfully opened pre-download cache DB")) << row.name;
    // The moved-aside file keeps the damaged bytes exactly, and no journal is left beside the new
    // database.
    EXPECT_EQ(test::ReadText(aside), damaged) << row.name;
    EXPECT_FALSE(std::filesystem::exists(dbPath_.string() + "-journal")) << "no journal is played into the new one";

    const auto [file, sha] = Download("setup.exe", "installer");
    EXPECT_TRUE(cache->AddFile(sha, "p1", file)) << row.name;
    EXPECT_TRUE(cache->ContainsIntact(sha, "p1")) << row.name;
    EXPECT_EQ(Rows(), 1) << row.name;
    std::uint32_t count = 0;
    // Pruning with no entries removes the new row, but left.exe, which has no row, is kept.
    EXPECT_TRUE(cache->DeleteOldAndRejected({}, count)) << row.name;
    EXPECT_EQ(test::ReadText(cacheFolder_ / "left.exe"), "an installer without a row") << row.name;

    // The fresh database opens as a sound one next time.
    test::LogCapture next;
    Make();
    EXPECT_FALSE(next.Contains("is damaged")) << row.name;
  }
}

// A damaged database goes to the first free damaged name; whatever earlier runs (or anyone) left
// under those names, files and folders, is kept as it is. When it cannot be set aside at all the
// cache is not opened, as with any failure to open: the run goes on, the database stays where it
// was with its journal, and no line claims it was moved.
TEST_F(PreDownloadCacheTest, ADamagedDatabaseGoesToAFreeNameOrTheCacheIsNotOpened) {
  namespace fs = std::filesystem;
  // Five thousand bytes of one repeated value, which the cache is expected to find damaged.
  const std::string garbage(5000, '\x5a');
  const auto storage = dbPath_.parent_path();
  struct Row {
    std::string name;
    std::string databaseName;
    std::function<void(const fs::path& db)> before;  // what is there already
    int index;                                        // the damaged name expected; -1: none
    std::function<void(const fs::path& db)> after;   // what must still be there
  };
  using db_pre_download_cache::DamagedPath;
  // Appends the suffix to a copy of the path, since path::operator+= changes its left side.
  const auto suffixed = [](fs::path path, std::string_view suffix) { return path += suffix; };
  // DamagedPath(db) is the first damaged name, index 0, and DamagedPath(db, i) is the name at
  // index i, as the expected indexes of these cases show.
  const Row rows[] = {
      {"no earlier damaged file", "pre-download-cache.db3", [](const fs::path&) {}, 0, [](const fs::path&) {}},
      {"an earlier damaged file",
       "pre-download-cache.db3",
       [&](const fs::path& db) {
         test::WriteText(DamagedPath(db), "an older damaged database");
         test::WriteText(suffixed(DamagedPath(db), "-journal"), "its journal");
       },
       1,
       [&](const fs::path& db) {
         EXPECT_EQ(test::ReadText(DamagedPath(db)), "an older damaged database");
         EXPECT_EQ(test::ReadText(suffixed(DamagedPath(db), "-journal")), "its journal");
       }},
      {"a folder of the first name",
       "pre-download-cache.db3",
       [&](const fs::path& db) { test::WriteText(DamagedPath(db) / "inside", "kept"); },
       1,
       [&](const fs::path& db) { EXPECT_EQ(test::ReadText(DamagedPath(db) / "inside"), "kept"); }},
      {"names taken up to the fourth, a link among them",
       "pre-download-cache.db3",
       [&](const fs::path& db) {
         test::WriteText(DamagedPath(db), "an older damaged database");
         fs::create_directories(DamagedPath(db, 1));
         // A dangling link counts as taken too; its target must not be created by the move.
         fs::create_symlink(storage / "nowhere", DamagedPath(db, 2));
       },
       3,
       [&](const fs::path& db) {
         EXPECT_EQ(test::ReadText(DamagedPath(db)), "an older damaged database");
         EXPECT_TRUE(fs::is_directory(DamagedPath(db, 1)));
         EXPECT_TRUE(fs::is_symlink(DamagedPath(db, 2)));
         EXPECT_FALSE(fs::exists(storage / "nowhere"));
       }},
      {"every name taken",
       "pre-download-cache.db3",
       [&](const fs::path& db) {
         // With every one of the kMaxDamagedNames names taken by empty folders, nothing is moved
         // and no further name is tried.
         for (int i = 0; i < db_pre_download_cache::kMaxDamagedNames; ++i) fs::create_directories(DamagedPath(db, i));
       },
       -1,
       [&](const fs::path& db) {
         for (int i = 0; i < db_pre_download_cache::kMaxDamagedNames; ++i) {
           EXPECT_TRUE(fs::is_directory(DamagedPath(db, i))) << i;
           EXPECT_TRUE(fs::is_empty(DamagedPath(db, i))) << i;
         }
         EXPECT_FALSE(fs::exists(DamagedPath(db, db_pre_download_cache::kMaxDamagedNames)));
       }},
      // The suffixed name is longer than a file name may be.
      {"a name that cannot be made", std::string(250, 'c') + ".db3", [](const fs::path&) {}, -1,
       [](const fs::path&) {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(storage);
    fs::create_directories(storage);
    // Each case starts from an empty storage folder with garbage under its database name, then
    // adds whatever the case says is already there.
    const auto db = storage / row.databaseName;
    test::WriteText(db, garbage);
    row.before(db);

    test::LogCapture log;
    auto cache = db_pre_download_cache::MakeDBPreDownloadCache(db.wstring(), cacheFolder_.wstring());
    // The dynamic_cast to the concrete class reaches IsOpen; it throws if the factory returned
    // another type.
    const auto& opened = dynamic_cast<DBPreDownloadCache&>(*cache);
    row.after(db);
    // A free name was found: the move is logged once to that name, the file there holds the
    // garbage, and the cache opens on a new database.
    if (row.index >= 0) {
      const auto aside = DamagedPath(db, row.index);
      EXPECT_EQ(log.Count("Pre-download cache DB [" + db.string() + "] is damaged ("), 1) << log.Text();
      EXPECT_TRUE(log.Contains("; it was moved to [" + aside.string() + "] and a new one is created")) << log.Text();
      EXPECT_TRUE(fs::is_regular_file(aside));
      EXPECT_EQ(test::ReadText(aside), garbage);
      EXPECT_TRUE(opened.IsOpen());
      EXPECT_TRUE(log.Contains("Successfully opened pre-download cache DB"));
      continue;
    }
    // No name could be used: no line claims a move, the open fails like any other, and the
    // database stays in place untouched.
    EXPECT_FALSE(log.Contains("is damaged")) << log.Text();
    EXPECT_TRUE(log.Contains("Failed to open SQLite DB [" + db.string() + "]. Error: [")) << log.Text();
    EXPECT_TRUE(log.Contains("] failed: ")) << log.Text();
    EXPECT_FALSE(opened.IsOpen());
    EXPECT_EQ(test::ReadText(db), garbage) << "left where it was";
    // The run goes on without the cache.
    const auto [file, sha] = Download("setup.exe", "installer");
    // Without an open database, adds and lookups just return false.
    EXPECT_FALSE(cache->AddFile(sha, "p1", file));
    EXPECT_FALSE(cache->Contains(sha, "p1"));
  }
}

// The journals go with the database to the same free name, never over a journal of another: a
// name whose journal is taken is passed over, and a journal already moved there goes back first.
TEST_F(PreDownloadCacheTest, TheJournalsGoWithTheDamagedDatabase) {
  namespace fs = std::filesystem;
  using db_pre_download_cache::DamagedPath;
  const auto suffixed = [](fs::path path, std::string_view suffix) { return path += suffix; };
  const auto storage = dbPath_.parent_path();
  struct Row {
    std::string name;
    std::vector<std::string> taken;  // names already there, in the storage folder
    int index;
  } rows[] = {
      {"every name free", {}, 0},
      {"the first name's journal taken", {"pre-download-cache.db3.damaged-journal"}, 1},
      {"the first name's log taken, its journal free", {"pre-download-cache.db3.damaged-wal"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(storage);
    fs::create_directories(storage);
    // The damaged database has both a journal and a log beside it.
    test::WriteText(dbPath_, "damaged");
    test::WriteText(suffixed(dbPath_, "-journal"), "journal");
    test::WriteText(suffixed(dbPath_, "-wal"), "log");
    for (const auto& name : row.taken) test::WriteText(storage / name, "another's");

    // Calls the move-aside step directly; it returns the path it used and an error code.
    const auto aside = db_pre_download_cache::SetDamagedAside(dbPath_);

    ASSERT_FALSE(aside.error) << aside.error.message();
    // The expected index is zero when every name is free, and one when the first name's journal or
    // its log is already taken, as the second and third cases give.
    EXPECT_EQ(aside.path, DamagedPath(dbPath_, row.index));
    EXPECT_EQ(test::ReadText(aside.path), "damaged");
    EXPECT_EQ(test::ReadText(suffixed(aside.path, "-journal")), "journal");
    EXPECT_EQ(test::ReadText(suffixed(aside.path, "-wal")), "log");
    for (const auto& name : row.taken) EXPECT_EQ(test::ReadText(storage / name), "another's") << name;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(storage)) names.push_back(entry.path().filename());
    // The folder must hold only the moved database, its journal, its log and the files already
    // taken, so nothing stays under the old names.
    EXPECT_EQ(names.size(), 3 + row.taken.size()) << ::testing::PrintToString(names) << ": nothing left behind";
  }
}

// An empty file is an empty database: it gets the table, nothing is moved aside. A database
// that cannot be opened at all (its folder is gone) is not touched.
TEST_F(PreDownloadCacheTest, AnEmptyDatabaseFileGetsItsTable) {
  // A zero-byte file opens as an empty SQLite database, so the cache only creates its table.
  test::WriteText(dbPath_, "");
  test::LogCapture log;
  auto cache = Make();
  EXPECT_TRUE(log.Contains("Successfully created pre-download cache DB"));
  EXPECT_FALSE(log.Contains("is damaged"));
  EXPECT_FALSE(std::filesystem::exists(db_pre_download_cache::DamagedPath(dbPath_)));
  const auto [file, sha] = Download("setup.exe", "installer");
  EXPECT_TRUE(cache->AddFile(sha, "p1", file));
}

// Another run holds the cache lock and never lets go: the first add waits once, later adds only
// try the lock, and everything is stored as it would be with the lock.
TEST_F(PreDownloadCacheTest, AWaitForTheCacheLockThatRanOutIsNotRepeated) {
  // The test holds the cache lock during the first two adds and lets go only before the third.
  auto holder = platform::NamedLock::Create(db_pre_download_cache::kCacheLockName);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->TryLock());
  constexpr std::chrono::milliseconds kWait{200};
  std::filesystem::create_directories(cacheFolder_);
  // Built directly rather than through Make so the lock wait can be set to 200 ms; Open must then
  // be called by hand.
  DBPreDownloadCache cache(cacheFolder_, kWait);
  ASSERT_TRUE(cache.Open(dbPath_));
  test::LogCapture log;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  for (const char* name : {"a.exe", "b.exe", "c.exe"}) files.push_back(Download(name, name));
  // The first add waits the full 200 ms, times out and still stores; the second sees the earlier
  // time-out, only tries the lock, logs that once and stores without waiting.
  ASSERT_TRUE(cache.AddFile(files[0].second, "p1", files[0].first));
  ASSERT_TRUE(cache.AddFile(files[1].second, "p2", files[1].first));
  EXPECT_EQ(log.Count("Timed out waiting for the pre-download cache lock"), 1) << log.Text();
  EXPECT_EQ(log.Count("The pre-download cache lock is still held by another run, which kept it past a wait of 200 ms "
                      "earlier in this run; going on without waiting for it again"),
            1)
      << log.Text();
  // Once free, the lock is taken again without any line.
  ASSERT_EQ(holder->Unlock(), 0);
  test::LogCapture after;
  // With the lock free again, the third add takes it and logs nothing about it.
  ASSERT_TRUE(cache.AddFile(files[2].second, "p3", files[2].first));
  EXPECT_FALSE(after.Contains("pre-download cache lock")) << after.Text();
  EXPECT_EQ(Rows(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(cache.ContainsIntact(files[i].second, "p" + std::to_string(i + 1)));
}

// A copy into the cache that fails says why, in the system's words.
TEST_F(PreDownloadCacheTest, AFailedCopyIntoTheCacheGivesTheSystemsReason) {
  // A one-MiB installer, larger than the file-size limit set below.
  const auto [file, sha] = Download("big.exe", std::string(1 << 20, 'b'));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Under RLIMIT_FSIZE, a write past the limit raises SIGXFSZ, which by default ends the process;
  // ignoring the signal makes the write fail with EFBIG instead.
  const auto savedSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  test::LogCapture log;
  // The 64 KiB limit is set before Make, so both the open and the copy run under it, and it is
  // lifted right after AddFile, before any assertion.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cache = Make();
  const bool added = cache->AddFile(sha, "p1", file);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, savedSignal);
  // The copy's error text is the system's message for EFBIG.
  EXPECT_FALSE(added);
  EXPECT_TRUE(log.Contains("Failed to copy file to pre-download cache folder. File: " + file.string() +
                           ". Error: [File too large]"))
      << log.Text();
  EXPECT_EQ(Rows(), 0);
  // The cut-short working copy is deleted, and no row is written.
  EXPECT_TRUE(CacheFolderNames().empty()) << "no partial copy is left";
}

// Rows name files by their bare name; a name that leads out of the cache folder (an absolute
// path, a "..", a sub-path) must never make the cache delete, copy or create a file there.
class PreDownloadCacheRowNameTest : public PreDownloadCacheTest {
 protected:
  struct Name {
    std::string row;
    std::filesystem::path target;  // the file the name would reach
  };
  // Four names that leave the cache folder: an absolute path, one and two parent steps, and a
  // sub-folder path that climbs back out.
  std::vector<Name> Names() {
    return {{(folder_ / "victim.txt").string(), folder_ / "victim.txt"},
            {"../outside.txt", cacheFolder_.parent_path() / "outside.txt"},
            {"../../victim2.txt", folder_ / "victim2.txt"},
            {"sub/../../outside2.txt", cacheFolder_.parent_path() / "outside2.txt"}};
  }
  // Writes a row in the current four-column schema, with no blob, straight into the database.
  void InsertRow(const std::string& name, const std::string& patchId) {
    soci::session session;
    db_utils::OpenSqlite(session, dbPath_);
    session << "INSERT INTO TPP_CACHE VALUES (:n, 'sha', :p, 't')", soci::use(name, "n"), soci::use(patchId, "p");
  }
};

TEST_F(PreDownloadCacheRowNameTest, RemoveFilesLeavesFilesOutsideTheCacheAlone) {
  auto cache = Make();
  // The sub folder exists so the path through sub/.. resolves on disk.
  std::filesystem::create_directories(cacheFolder_ / "sub");
  for (const auto& name : Names()) {
    test::WriteText(name.target, "not ours");
    InsertRow(name.row, "p1");
  }
  std::uint32_t count = 0;
  test::LogCapture log;
  EXPECT_TRUE(cache->RemoveFiles("p1", count));
  // Every row is deleted and counted even though no file is, so the count equals the number of
  // names.
  EXPECT_EQ(count, Names().size()) << "the rows themselves go";
  for (const auto& name : Names()) {
    EXPECT_TRUE(std::filesystem::exists(name.target)) << name.row;
    EXPECT_TRUE(log.Contains(
        "Pre-download cache DB row does not hold a bare file name; the row is skipped. Filename: " + name.row))
        << name.row;
  }
}

TEST_F(PreDownloadCacheRowNameTest, GetFileCopiesNothingFromOutsideTheCache) {
  auto cache = Make();
  std::filesystem::create_directories(cacheFolder_ / "sub");
  const auto destination = folder_ / "out";
  std::filesystem::create_directories(destination);
  for (const auto& name : Names()) {
    test::WriteText(name.target, "secret");
    // Each row's patch ID is its own name, so each can be fetched on its own.
    InsertRow(name.row, name.row);
    // Preset so the test can see that GetFile leaves out untouched when it refuses.
    std::string outPath = "unset";
    test::LogCapture log;
    // The digest matches, so only the name check can refuse the copy.
    soci::session session;
    db_utils::OpenSqlite(session, dbPath_);
    // Sets the row's digest to that of the outside file.
    const std::string sha = sha256_validator::FileSha256(name.target);
    session << "UPDATE TPP_CACHE SET sha256 = :s WHERE patch_id = :p", soci::use(sha, "s"), soci::use(name.row, "p");
    EXPECT_FALSE(cache->GetFile(sha, name.row, destination.string(), outPath)) << name.row;
    EXPECT_EQ(outPath, "unset");
    EXPECT_TRUE(std::filesystem::is_empty(destination)) << name.row;
    EXPECT_TRUE(log.Contains(
        "Pre-download cache DB row does not hold a bare file name; the row is skipped. Filename: " + name.row));
  }
}

TEST_F(PreDownloadCacheRowNameTest, MigrationCreatesNoFileOutsideTheCache) {
  std::filesystem::create_directories(cacheFolder_ / "sub");
  {
    soci::session session;
    db_utils::OpenSqlite(session, dbPath_);
    session << "CREATE TABLE TPP_CACHE (filename text, sha256 text, patch_id text, timestamp text, file_blob blob)";
    for (const auto& name : Names()) {
      // Each bad name gets a one-byte blob in the old schema, beside one good row.
      session << "INSERT INTO TPP_CACHE VALUES (:n, 's', 'p', 't', x'01')", soci::use(name.row, "n");
    }
    session << "INSERT INTO TPP_CACHE VALUES ('good.exe', 's', 'p', 't', x'02')";
  }
  test::LogCapture log;
  auto cache = Make();
  EXPECT_TRUE(log.Contains("Successfully opened pre-download cache DB"));
  EXPECT_TRUE(Cached("good.exe"));
  for (const auto& name : Names()) {
    EXPECT_FALSE(std::filesystem::exists(name.target)) << name.row;
    EXPECT_TRUE(log.Contains(
        "Pre-download cache DB row does not hold a bare file name; the row is skipped. Filename: " + name.row));
  }
  // Rows with refused names stay; only the good row is migrated to a file.
  EXPECT_EQ(Rows(), static_cast<long long>(Names().size()) + 1) << "skipped rows stay";
}

}  // namespace
}  // namespace halvo
