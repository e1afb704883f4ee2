/*
 * Tests the SQLite storage of the KeltoWPM patcher against a real database file in a temp folder.
 * Open creates the file and runs the change sets of an embedded changelog script through the
 * migrator. GetRunParametersStorage hands out one in-memory store of run parameters, which Save
 * writes back under a named cross-process lock, trimming the patch log as it goes. The fixture
 * points the lock folder into the temp folder and reads tables through its own soci sessions, so
 * what Save wrote is checked independently of the storage.
 */
#include "patchers/keltowpm/storage/keltowpm_storage.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "common/utility/db_migrator.h"
#include "patchers/keltowpm/storage/keltowpm_changelog.h"
#include "platform/named_lock.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo::keltowpm {
namespace {

using Row = std::tuple<int, std::string, std::string, std::string>;

class KeltoWpmStorageTest : public testing::Test {
 protected:
  // Named locks are created under the folder this variable gives. Pointing it into the temp folder
  // gives each test its own lock folder.
  void SetUp() override { ::setenv(platform::kLockDirVariable, (temp_.Path() / "locks").c_str(), 1); }

  std::filesystem::path DbPath() const { return temp_.Path() / "ProgramData" / "storage" / "keltormm_patching.db3"; }
  std::unique_ptr<IStorage> MakeStorage() const { return keltowpm_storage::MakeStorage(DbPath().wstring()); }

  soci::session Session() const { return soci::session(soci::sqlite3, DbPath().string()); }
  // Runs a query that returns one integer, such as a count.
  long long Count(const std::string& query) const {
    auto session = Session();
    long long count = 0;
    session << query, soci::into(count);
    return count;
  }
  std::vector<Row> RunRows() const {
    auto session = Session();
    std::vector<Row> rows;
    soci::rowset<soci::row> set =
        (session.prepare << "SELECT run_token, run_tool, param_name, param_value FROM RUN_PARAMETERS ORDER BY rowid");
    for (const auto& row : set) {
      rows.emplace_back(row.get<int>(0), row.get<std::string>(1), row.get<std::string>(2), row.get<std::string>(3));
    }
    return rows;
  }
  void Execute(const std::string& statement) const {
    auto session = Session();
    session << statement;
  }

  test::TempFolder temp_;
};

TEST_F(KeltoWpmStorageTest, FirstOpenCreatesTheFileAndAppliesEveryChangeSet) {
  test::LogCapture log;
  auto storage = MakeStorage();
  ASSERT_TRUE(storage->Open());
  EXPECT_TRUE(log.Contains("creating sqlite database: " + DbPath().string()));
  // Six change sets, each recorded with the same metadata; the exact values are fixed by the
  // embedded script.
  EXPECT_EQ(Count("SELECT count(*) FROM DATABASECHANGELOG"), 6);
  EXPECT_EQ(Count("SELECT count(*) FROM DATABASECHANGELOG WHERE AUTHOR = 'keltormm_wpm' AND FILENAME = "
                  "'c:/agent/changelog.yaml' AND MD5SUM = '8:70f33f77e58a9f7db42e71bf8a07a3e1' AND LIQUIBASE = "
                  "'3.6.3' AND DEPLOYMENT_ID = '1965060448' AND TAG IS NULL AND ORDEREXECUTED = 8"),
            6);
  // The migrator's lock row is left unlocked after the migration.
  EXPECT_EQ(Count("SELECT count(*) FROM DATABASECHANGELOGLOCK WHERE ID = 1 AND LOCKED = 0"), 1);
  for (const char* table : {"WPM_PATCH_HISTORY", "WPM_PATCH", "WPM_PATCH_LOG", "WPM_POLICY", "WPM_SETTINGS",
                            "CVSS_SCORES", "PATCH_CVE_ITEMS", "RUN_PARAMETERS"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '") + table + "'"), 1)
        << table;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'patch_guid_idx'"), 1);

  // An unchanged modification time shows that the second Open wrote nothing.
  const auto written = std::filesystem::last_write_time(DbPath());
  EXPECT_TRUE(storage->Open()) << "a second Open returns at once";
  EXPECT_EQ(std::filesystem::last_write_time(DbPath()), written);
}

TEST_F(KeltoWpmStorageTest, ScriptIsLaidOutForTheMigrator) {
  const auto script = keltowpm_storage::kWpmDbChangelog;
  // Pins the exact start and end of the embedded script, including the banner line of 69
  // asterisks.
  EXPECT_TRUE(script.starts_with("(-- " + std::string(69, '*') + "\n-- Update Database Script\n"));
  EXPECT_TRUE(script.ends_with("WHERE ID = 1;)\n"));
  std::istringstream in{std::string(script)};
  db_migrator::ChangelogMigrator migrator;
  migrator.Parse(in);
  std::vector<std::string> ids;
  for (const auto& changeSet : migrator.ChangeSets()) {
    ids.push_back(changeSet.id);
    EXPECT_EQ(changeSet.author, keltowpm_storage::kChangelogAuthor);
    // Parsing gives this upper-case path, while the rows written on migration, as the first test
    // reads them, hold it in lower case.
    EXPECT_EQ(changeSet.changelog, "C:/agent/changelog.yaml");
  }
  // The change sets must come out in this order, ending with the run-parameter table.
  EXPECT_EQ(ids, (std::vector<std::string>{"initial create", "add_patch_log_table", "add_policy_table",
                                           "add_settings_table", "add_cve_cvss_score_tables", "add_run_parameters"}));
}

TEST_F(KeltoWpmStorageTest, MigrationAddsOnlyWhatIsMissing) {
  // A database of an older release: every change set but the last.
  ASSERT_TRUE(MakeStorage()->Open());
  // Undoes the last change set by hand and adds a settings row that migration must keep.
  Execute("DROP TABLE RUN_PARAMETERS");
  Execute("DELETE FROM DATABASECHANGELOG WHERE ID = 'add_run_parameters'");
  Execute("INSERT INTO WPM_SETTINGS (name, value) VALUES ('kept', 'yes')");
  // This process has migrated that file already and would not look again; the same file
  // under another path is new to it, as the file is to the next run.
  const auto nextRun = temp_.Path() / "next-run" / "keltormm_patching.db3";
  std::filesystem::create_directories(nextRun.parent_path());
  // The copy sits under a path this process has not opened, so Open runs the migrator on it.
  std::filesystem::copy_file(DbPath(), nextRun);
  auto storage = keltowpm_storage::MakeStorage(nextRun.wstring());
  ASSERT_TRUE(storage->Open());
  storage.reset();
  soci::session session(soci::sqlite3, nextRun.string());
  long long changeSets = 0, runRows = -1, kept = 0;
  session << "SELECT count(*) FROM DATABASECHANGELOG", soci::into(changeSets);
  session << "SELECT count(*) FROM RUN_PARAMETERS", soci::into(runRows);
  session << "SELECT count(*) FROM WPM_SETTINGS WHERE name = 'kept'", soci::into(kept);
  EXPECT_EQ(changeSets, 6);
  EXPECT_EQ(runRows, 0);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM DATABASECHANGELOG"), 5) << "the file this process migrated is not read again";

  // A file of zero bytes is migrated even though this process migrated that path before.
  std::filesystem::remove(DbPath());
  test::WriteText(DbPath(), "");
  ASSERT_TRUE(MakeStorage()->Open());
  EXPECT_EQ(Count("SELECT count(*) FROM DATABASECHANGELOG"), 6);
}

TEST_F(KeltoWpmStorageTest, OpenFailuresLeaveTheStorageClosed) {
  // A plain file where the storage folder must go makes opening the database fail.
  test::WriteText(temp_.Path() / "blocker", "a file where a folder should be");
  auto storage = keltowpm_storage::MakeStorage((temp_.Path() / "blocker" / "storage" / "db.db3").wstring());
  test::LogCapture log;
  EXPECT_FALSE(storage->Open());
  EXPECT_TRUE(log.Contains("Failed to open SQLite DB ["));
  EXPECT_FALSE(storage->Save()) << "nothing is written while closed";
  // Even after a failed Open, a store is returned; the failed table read is only logged.
  auto store = storage->GetRunParametersStorage();
  ASSERT_TRUE(store);
  EXPECT_TRUE(log.Contains("Failed to read from run_parameters table, err: "));
  EXPECT_TRUE(store->AddRun(1, {"install_guids", "a", "KeltoWPM.exe"})) << "the store is usable in memory";
  EXPECT_FALSE(storage->Save());

  // A database that another program migrated under another author gets its change sets again.
  auto other = keltowpm_storage::MakeStorage((temp_.Path() / "other.db3").wstring());
  {
    soci::session session(soci::sqlite3, (temp_.Path() / "other.db3").string());
    // Only this table exists, with no changelog rows, so the change sets run again and Open
    // returns false.
    session << "CREATE TABLE WPM_PATCH_HISTORY (id integer)";
  }
  EXPECT_FALSE(other->Open());
}

TEST_F(KeltoWpmStorageTest, SaveKeepsTheNewestTenThousandLogRows) {
  auto storage = MakeStorage();
  ASSERT_TRUE(storage->Open());
  // Gives log rows a patch with id 1 to name.
  Execute("INSERT INTO WPM_PATCH (guid) VALUES ('g')");
  auto fill = [this](int rows) {
    auto session = Session();
    // One transaction for all inserts keeps filling ten thousand rows quick.
    soci::transaction transaction(session);
    for (int i = 0; i < rows; ++i) {
      session << "INSERT INTO WPM_PATCH_LOG (timestamp, patch_id, operation) VALUES (:t, 1, 'op')", soci::use(i + 1);
    }
    transaction.commit();
  };
  // Exactly 10,000 rows is the limit itself: nothing is deleted and nothing is logged.
  fill(10'000);
  test::LogCapture quiet;
  EXPECT_TRUE(storage->Save());
  EXPECT_EQ(Count("SELECT count(*) FROM WPM_PATCH_LOG"), 10'000);
  EXPECT_FALSE(quiet.Contains("Log records were trimmed"));

  Execute("DELETE FROM WPM_PATCH_LOG");
  // 10,005 rows with timestamps 1 to 10,005. The five lowest, 1 to 5, are deleted, leaving a
  // minimum of 6.
  fill(10'005);
  test::LogCapture log;
  EXPECT_TRUE(storage->Save());
  EXPECT_EQ(Count("SELECT count(*) FROM WPM_PATCH_LOG"), 10'000);
  EXPECT_EQ(Count("SELECT min(timestamp) FROM WPM_PATCH_LOG"), 6) << "the five oldest rows went";
  EXPECT_TRUE(log.Contains("Log records were trimmed - deleted 5 records."));
}

TEST_F(KeltoWpmStorageTest, RunParametersLoadAndSaveOnlyWhatChanged) {
  ASSERT_TRUE(MakeStorage()->Open());
  // Token 5 has two rows for the same name, written by hand.
  Execute("INSERT INTO RUN_PARAMETERS VALUES (5, 'T', 'n', 'first'), (5, 'T', 'n', 'second'), (6, 'T', 'm', 'x')");
  auto storage = MakeStorage();
  ASSERT_TRUE(storage->Open());
  auto store = storage->GetRunParametersStorage();
  EXPECT_EQ(store.get(), storage->GetRunParametersStorage().get());
  EXPECT_EQ(store->GetRunParameters(5), (RunParameters{{"n", {"n", "second", "T"}}})) << "the row read last wins";
  EXPECT_TRUE(store->GetRunParameters(99).empty());

  // Clean: the table stays as it is, also rows another process added meanwhile.
  Execute("INSERT INTO RUN_PARAMETERS VALUES (7, 'T', 'other', 'process')");
  EXPECT_TRUE(storage->Save());
  EXPECT_EQ(RunRows().size(), 4u);

  EXPECT_TRUE(store->AddRun(10, {"install_guids", "a", "KeltoWPM.exe"}));
  // A second AddRun with the same token replaces the value, so only a;b is written for token 10.
  EXPECT_TRUE(store->AddRun(10, {"install_guids", "a;b", "KeltoWPM.exe"}));
  EXPECT_TRUE(storage->Save());
  // The hand-written duplicate rows for token 5 stay, because only the run that changed is
  // written.
  const std::vector<Row> expected = {{5, "T", "n", "first"},
                                     {5, "T", "n", "second"},
                                     {6, "T", "m", "x"},
                                     {7, "T", "other", "process"},
                                     {10, "KeltoWPM.exe", "install_guids", "a;b"}};
  EXPECT_EQ(RunRows(), expected) << "only this run's rows are written; the others stay";

  // Removing a token deletes its rows at Save. Removing a token the store never had also succeeds.
  EXPECT_TRUE(store->RemoveRun(6));
  EXPECT_TRUE(store->RemoveRun(1234)) << "an absent token is fine";
  EXPECT_TRUE(storage->Save());
  EXPECT_EQ(RunRows().size(), 4u);
  EXPECT_EQ(Count("SELECT count(*) FROM RUN_PARAMETERS WHERE run_token = 6"), 0);
}

TEST_F(KeltoWpmStorageTest, ARunTokenAnotherProcessSavedFirstMovesToTheNextFreeOne) {
  auto storage = MakeStorage();
  ASSERT_TRUE(storage->Open());
  auto store = storage->GetRunParametersStorage();
  // Another process saves the same second's token after this store was loaded.
  Execute("INSERT INTO RUN_PARAMETERS VALUES (100, 'KeltoWPM.exe', 'install_guids', 'theirs')");
  // Token 100 was free when the store loaded but is taken at save time. The row goes to 101, and
  // SavedToken reports the token actually used.
  ASSERT_TRUE(store->AddRun(100, {"install_guids", "ours", "KeltoWPM.exe"}));
  ASSERT_TRUE(storage->Save());
  EXPECT_EQ(store->SavedToken(100), 101);
  EXPECT_EQ(RunRows(), (std::vector<Row>{{100, "KeltoWPM.exe", "install_guids", "theirs"},
                                         {101, "KeltoWPM.exe", "install_guids", "ours"}}));
}

TEST_F(KeltoWpmStorageTest, AStoreNeverLoadedRefusesChanges) {
  // A default-built store was never loaded from a database, so AddRun and RemoveRun return false
  // and nothing is marked dirty.
  RunParametersStorage store;
  EXPECT_FALSE(store.AddRun(1, {"n", "v", "t"}));
  EXPECT_FALSE(store.RemoveRun(1));
  EXPECT_FALSE(store.IsDirty());
  store.Parameters(3)["x"] = {"x", "y", "z"};
  EXPECT_FALSE(store.IsDirty()) << "changes through the reference are not saved by themselves";
}

// Holds the WPM database mutex in a child process for holdMs.
pid_t HoldMutexInChild(std::chrono::milliseconds holdMs, const int (&readyPipe)[2]) {
  // The child takes the named lock and sends one byte: 'r' if it holds the lock, 'f' if not. The
  // parent blocks on that byte, so the lock is held before this returns.
  const pid_t child = ::fork();
  if (child == 0) {
    // This must be the name Save locks; otherwise the test below would not wait.
    auto lock = platform::NamedLock::Create("Global\\keltormm_patching");
    const char ready = (lock && lock->TryLock()) ? 'r' : 'f';
    (void)::write(readyPipe[1], &ready, 1);
    // _exit ends the forked copy without running the parent's exit handlers or gtest teardown.
    if (ready == 'f') ::_exit(2);
    std::this_thread::sleep_for(holdMs);
    ::_exit(0);
  }
  char ready = 0;
  (void)::read(readyPipe[0], &ready, 1);
  return child;
}

TEST_F(KeltoWpmStorageTest, SaveWaitsForAnotherProcessAndGivesUpAfterFiveSeconds) {
  auto storage = MakeStorage();
  ASSERT_TRUE(storage->Open());
  auto store = storage->GetRunParametersStorage();
  ASSERT_TRUE(store->AddRun(1, {"install_guids", "a", "KeltoWPM.exe"}));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A one-second hold is under the five-second limit, so Save waits and then succeeds. At least
  // 800 ms elapsed shows that it waited.
  auto child = HoldMutexInChild(std::chrono::milliseconds(1000), fds);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(storage->Save()) << "the second writer waits for the first";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(RunRows().size(), 1u);

  ASSERT_TRUE(store->AddRun(2, {"install_guids", "b", "KeltoWPM.exe"}));
  // A seven-second hold outlasts the limit, so Save throws after about five seconds. The 4900 ms
  // bound allows for timer slack.
  child = HoldMutexInChild(std::chrono::milliseconds(7000), fds);
  const auto waitStart = std::chrono::steady_clock::now();
  try {
    storage->Save();
    // Reached only if Save returned instead of throwing.
    ADD_FAILURE() << "the mutex was taken twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to lock WPM DB mutex");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - waitStart, std::chrono::milliseconds(4900));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(RunRows().size(), 1u) << "no transaction was begun";
}

}  // namespace
}  // namespace halvo::keltowpm
