/*
 * Checks that ChangelogMigrator cuts a changelog SQL script into its bookkeeping sections and
 * change sets, that SplitStatements joins lines into whole statements, and that Migrate applies a
 * parsed script to a SQLite session. The migration tests build scripts from kBookkeeping, one or
 * more ChangeSetText blocks and the release lines. The fixture's Run sends each script through
 * Parse and then Migrate. The tests read results back from sqlite_master and the change-log table.
 * Each fixture test gets its own database file in a fresh temporary folder, so runs share state
 * within a test but not across tests.
 */
#include "common/utility/db_migrator.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <sstream>

#include "common/utility/db_utils.h"
#include "support/temp_folder.h"

namespace halvo::db_migrator {
namespace {

// Each section starts with a marker comment the parser looks for. The lock row is inserted with
// LOCKED = 0, and the first migration test expects it still at 0 after a run.
constexpr const char* kBookkeeping = R"(-- Create Database Lock Table
CREATE TABLE DATABASECHANGELOGLOCK (ID INTEGER NOT NULL, LOCKED BOOLEAN NOT NULL, LOCKGRANTED TEXT, LOCKEDBY VARCHAR(255), CONSTRAINT PK_DATABASECHANGELOGLOCK PRIMARY KEY (ID));
-- Initialize Database Lock Table
DELETE FROM DATABASECHANGELOGLOCK;
INSERT INTO DATABASECHANGELOGLOCK (ID, LOCKED) VALUES (1, 0);
-- Lock Database
UPDATE DATABASECHANGELOGLOCK SET LOCKED = 1 WHERE ID = 1 AND LOCKED = 0;
-- Create Database Change Log Table
CREATE TABLE DATABASECHANGELOG (ID VARCHAR(255) NOT NULL, AUTHOR VARCHAR(255) NOT NULL, FILENAME VARCHAR(255) NOT NULL, DATEEXECUTED TEXT NOT NULL, ORDEREXECUTED INTEGER NOT NULL, EXECTYPE VARCHAR(10) NOT NULL, MD5SUM VARCHAR(35), DESCRIPTION VARCHAR(255), COMMENTS VARCHAR(255), TAG VARCHAR(255), LIQUIBASE VARCHAR(20), CONTEXTS VARCHAR(255), LABELS VARCHAR(255), DEPLOYMENT_ID VARCHAR(10));
)";

// One change set whose last statement records it, as the real scripts do.
std::string ChangeSetText(const std::string& id, const std::string& body, const std::string& author = "me") {
  // The marker has the form changelog::id::author. The parse test shows the changelog part may
  // itself contain '::', so id and author come from the end of the line. For id "one" and the
  // default author, the record reads back as "one/me" in Recorded. ORDEREXECUTED is 1 for every
  // record, so Recorded orders by rowid instead.
  return "-- Changeset C:/x/log.yaml::" + id + "::" + author + "\n" + body +
         "INSERT INTO DATABASECHANGELOG (ID, AUTHOR, FILENAME, DATEEXECUTED, ORDEREXECUTED, EXECTYPE) VALUES ('" + id +
         "', '" + author + "', 'f', CURRENT_TIMESTAMP, 1, 'EXECUTED');\n";
}

// Wraps the change sets between the bookkeeping section and the release marker with its statement,
// giving the full layout Parse expects.
std::string Script(const std::string& changeSets) {
  return std::string(kBookkeeping) + changeSets + "-- Release Database Lock\nUPDATE DATABASECHANGELOGLOCK SET LOCKED = 0;\n";
}

class MigratorTest : public ::testing::Test {
 protected:
  // Each test opens its own database file inside its own temporary folder, so no migration state
  // leaks between tests.
  void SetUp() override { db_utils::OpenSqlite(session_, folder_ / "test.db3"); }

  // Parse must come before Migrate, which applies what Parse collected. A fresh migrator is used
  // per run, and any soci_error from Migrate reaches the test; the rollback test relies on that.
  void Run(const std::string& script) {
    ChangelogMigrator migrator;
    std::istringstream in(script);
    migrator.Parse(in);
    migrator.Migrate(session_);
  }
  // Looks the name up in sqlite_master, so only tables that survived a run, and any rollback, are
  // counted.
  bool HasTable(const std::string& name) {
    int count = 0;
    session_ << "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=:n", soci::use(name), soci::into(count);
    return count == 1;
  }
  std::vector<std::string> Recorded() {
    std::vector<std::string> ids;
    // Joins id and author as "id/author" and orders by rowid, so the list follows the order in
    // which records were inserted.
    soci::rowset<std::string> rows = (session_.prepare << "SELECT ID || '/' || AUTHOR FROM DATABASECHANGELOG ORDER BY rowid");
    for (const auto& id : rows) ids.push_back(id);
    return ids;
  }

  test::TempFolder folder_;
  soci::session session_;
};

TEST(ChangelogMigratorParse, CutsTheScriptIntoSectionsAndChangeSets) {
  std::istringstream in(
      "stray line before any marker;\n"
      "-- banner comment\n"
      "-- Create Database Lock Table\n"
      "CREATE TABLE L (ID INTEGER);   \r\n"
      "\n"
      "INSERT INTO L VALUES (1);\n"
      "-- Lock Database\n"
      "UPDATE L SET ID = 2;\n"
      "UPDATE L SET ID = 3;\n"
      "-- Create Database Change Log Table\n"
      "CREATE TABLE C (ID TEXT);\n"
      "-- Changeset C:/agent/changelog.yaml::add proxy::keltormm extra words\n"
      "CREATE TABLE P\n"
      "-- a comment inside the change set\n"
      "  -- indented, so a statement line\n"
      "(a text);\n"
      "-- Changeset a::b::c::the id::author\n"
      "SELECT 1;\n"
      "-- Release Database Lock\n"
      "UPDATE L SET ID = 0;");
  ChangelogMigrator migrator;
  migrator.Parse(in);

  // Lines before the first section marker and '--' lines that name no section are dropped.
  // Trailing blanks and the CR are trimmed, and blank lines are skipped.
  EXPECT_EQ(migrator.LockTableLines(), (std::vector<std::string>{"CREATE TABLE L (ID INTEGER);", "INSERT INTO L VALUES (1);"}));
  // Only the last statement under the lock marker is kept: of the two UPDATEs, the one setting ID
  // = 3.
  EXPECT_EQ(migrator.LockStatement(), "UPDATE L SET ID = 3;");
  EXPECT_EQ(migrator.ChangeLogTableStatement(), "CREATE TABLE C (ID TEXT);");
  EXPECT_EQ(migrator.ReleaseStatement(), "UPDATE L SET ID = 0;");
  ASSERT_EQ(migrator.ChangeSets().size(), 2u);
  const auto& first = migrator.ChangeSets()[0];
  EXPECT_EQ(first.changelog, "C:/agent/changelog.yaml");
  EXPECT_EQ(first.id, "add proxy");
  // The author is the first word after the last '::'; the words after it are ignored.
  EXPECT_EQ(first.author, "keltormm");
  // A line starting with "--" inside a change set is dropped. An indented one is kept whole,
  // indent included, as a statement line.
  EXPECT_EQ(first.lines, (std::vector<std::string>{"CREATE TABLE P", "  -- indented, so a statement line", "(a text);"}));
  const auto& second = migrator.ChangeSets()[1];
  // The changelog part keeps its own '::' separators; only the last two fields become the id and
  // the author.
  EXPECT_EQ(second.changelog, "a::b::c");
  EXPECT_EQ(second.id, "the id");
  EXPECT_EQ(second.author, "author");
}

// Lines are joined with single spaces after trimming. A statement ends at a line ending in ';',
// except inside BEGIN ... END, where it ends only at END;. A lone "begin transaction;" does not
// open such a block. Blank lines are skipped, a last statement without ';' is still returned, and
// empty input gives no statements.
TEST(ChangelogMigratorSplit, StatementsEndAtSemicolonsOrAtTheEndOfABlock) {
  struct Row {
    const char* text;
    std::vector<std::string> statements;
  } rows[] = {
      {"CREATE TABLE A\n(x text);\nSELECT 1;", {"CREATE TABLE A (x text);", "SELECT 1;"}},
      {"CREATE TRIGGER t AFTER INSERT ON A\nBEGIN\n  UPDATE A SET x = 1;\n  DELETE FROM B;\nEND;\nSELECT 2;",
       {"CREATE TRIGGER t AFTER INSERT ON A BEGIN UPDATE A SET x = 1; DELETE FROM B; END;", "SELECT 2;"}},
      {"begin transaction;\nSELECT 1;", {"begin transaction;", "SELECT 1;"}},
      {"SELECT 1;   \n\n\nSELECT 2", {"SELECT 1;", "SELECT 2"}},
      {"", {}},
  };
  for (const auto& row : rows) {
    std::istringstream in(row.text);
    EXPECT_EQ(SplitStatements(in), row.statements) << row.text;
  }
}

// After a first run, the lock table holds its single row with ID 1 and LOCKED 0, both new tables
// exist, and the change sets are recorded in script order.
TEST_F(MigratorTest, NewDatabaseGetsBookkeepingAndEveryChangeSetInOrder) {
  Run(Script(ChangeSetText("one", "CREATE TABLE T1 (a text);\n") + ChangeSetText("two", "CREATE TABLE T2 (a text);\n")));
  int id = 0, locked = 1, rows = 0;
  session_ << "SELECT ID, LOCKED FROM DATABASECHANGELOGLOCK", soci::into(id), soci::into(locked);
  session_ << "SELECT COUNT(*) FROM DATABASECHANGELOGLOCK", soci::into(rows);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(locked, 0) << "the lock and release statements never run";
  EXPECT_TRUE(HasTable("T1") && HasTable("T2"));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"one/me", "two/me"}));
}

// A change set whose id and author pair is already in DATABASECHANGELOG is skipped, so the
// identical second run does not try to create T1 again. A pair not yet recorded runs and is
// appended after the existing records.
TEST_F(MigratorTest, RecordedChangeSetsAreSkippedAndNewOnesRun) {
  const std::string base = ChangeSetText("one", "CREATE TABLE T1 (a text);\n");
  Run(Script(base));
  // Running again would fail on the existing table if the change set were not skipped.
  EXPECT_NO_THROW(Run(Script(base)));
  Run(Script(base + ChangeSetText("two", "CREATE TABLE T2 (a text);\n")));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"one/me", "two/me"}));
  // Same id under another author counts as another change set.
  Run(Script(base + ChangeSetText("two", "CREATE TABLE T2 (a text);\n") +
             ChangeSetText("one", "CREATE TABLE T3 (a text);\n", "other")));
  // T3 exists only if change set "one" by "other" ran even though "one/me" was already recorded.
  EXPECT_TRUE(HasTable("T3"));
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"one/me", "two/me", "one/other"}));
}

// The third change set fails on a missing table, and the error surfaces as soci_error. Nothing
// from the run stays, not even the two bookkeeping tables, so the run is undone as a whole.
TEST_F(MigratorTest, AFailingStatementRollsBackTheWholeRun) {
  const std::string script = Script(ChangeSetText("one", "CREATE TABLE T1 (a text);\n") +
                                    ChangeSetText("two", "CREATE TABLE T2 (a text);\n") +
                                    ChangeSetText("three", "INSERT INTO missing_table VALUES (1);\n"));
  EXPECT_THROW(Run(script), soci::soci_error);
  EXPECT_FALSE(HasTable("T1"));
  EXPECT_FALSE(HasTable("T2"));
  EXPECT_FALSE(HasTable("DATABASECHANGELOG"));
  EXPECT_FALSE(HasTable("DATABASECHANGELOGLOCK"));
}

}  // namespace
}  // namespace halvo::db_migrator
