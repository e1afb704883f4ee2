/*
 * Tests the database builder against a temporary SQLite file from the PatchingDb fixture.
 * CreateDatabase applies a fixed list of change sets, records each in a changelog table with a
 * lock table beside it, and on a later run applies only those not yet recorded. The Store and
 * Import methods put a policy or OS-patching config text into its table together with a digest of
 * the text keyed by a division id, replacing the single row; imports read the text from a file and
 * refuse anything that is not a readable, non-empty regular file within the size limit. Failures
 * are logged and leave the stored document as it was.
 */
#include "common/storage/db_builder.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/utility/db_utils.h"
#include "common/utility/fileutils.h"
#include "common/utility/sha256_validator.h"
#include "patching_db_fixture.h"
#include "support/known_digests.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using test::kAbcDigest;

// Change-set ids in the order CreateDatabase must record them in the changelog.
constexpr const char* kChangeSets[] = {"initial create",
                                       "add_third_party_policy_table",
                                       "add_patch_pending_reboot_table",
                                       "add_os_patching_config_table",
                                       "add_run_patches_filter",
                                       "add_patch_filter_self_service_flag_column",
                                       "add_proxy_config"};

class DBBuilderTest : public ::testing::Test {
 protected:
  // Each call makes a new builder on the same file, as separate runs would.
  std::unique_ptr<IDBBuilder> Builder() { return db_builder::MakeDBBuilder(db_.WidePath()); }

  std::vector<std::string> Tables() {
    soci::session session;
    db_utils::OpenSqlite(session, db_.Path());
    std::vector<std::string> names;
    // Internal sqlite_ tables are left out and names are sorted, so the list compares with a fixed
    // vector.
    soci::rowset<std::string> rows =
        (session.prepare << "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    for (const auto& name : rows) names.push_back(name);
    return names;
  }

  std::pair<std::string, std::string> Stored(const std::string& table, const std::string& prefix) {
    soci::session session;
    db_utils::OpenSqlite(session, db_.Path());
    std::string text, hash;
    // Each document table keeps its text in the prefix_json column and its digest in prefix_hash;
    // the query reads the one row the tests expect there.
    session << "SELECT " + prefix + "_json, " + prefix + "_hash FROM " + table, soci::into(text), soci::into(hash);
    return {text, hash};
  }

  test::PatchingDb db_;
};

TEST_F(DBBuilderTest, CreatesTheSchemaWithItsBookkeeping) {
  ASSERT_TRUE(Builder()->CreateDatabase());
  EXPECT_EQ(Tables(), (std::vector<std::string>{"DATABASECHANGELOG", "DATABASECHANGELOGLOCK", "OS_PATCHING_CONFIG",
                                                "PATCH_PENDING_REBOOT", "PROXY_CONFIG", "RUN_PATCHES_FILTER",
                                                "THIRD_PARTY_POLICY"}));
  // The lock table must hold exactly one row, id 1, unlocked and with no owner.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM DATABASECHANGELOGLOCK WHERE ID = 1 AND LOCKED = 0 AND LOCKEDBY IS NULL"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM DATABASECHANGELOGLOCK"), 1);

  soci::session session;
  db_utils::OpenSqlite(session, db_.Path());
  // rowid order follows insertion, so the rows line up with kChangeSets.
  soci::rowset<soci::row> rows = (session.prepare << "SELECT * FROM DATABASECHANGELOG ORDER BY rowid");
  std::size_t index = 0;
  for (const auto& row : rows) {
    ASSERT_LT(index, std::size(kChangeSets));
    EXPECT_EQ(row.get<std::string>("ID"), kChangeSets[index]);
    EXPECT_EQ(row.get<std::string>("AUTHOR"), "keltormm_halvo_patching");
    EXPECT_EQ(row.get<std::string>("FILENAME"), "c:/agent/changelog.yaml");
    EXPECT_EQ(row.get<std::string>("DATEEXECUTED").size(), 19u);  // YYYY-MM-DD HH:MM:SS
    // Every row carries the same fixed bookkeeping values, this order number included, rather than
    // values worked out per change set.
    EXPECT_EQ(row.get<int>("ORDEREXECUTED"), 8);
    EXPECT_EQ(row.get<std::string>("EXECTYPE"), "EXECUTED");
    EXPECT_EQ(row.get<std::string>("MD5SUM"), "8:70f33f77e58a9f7db42e71bf8a07a3e1");
    EXPECT_EQ(row.get<std::string>("DESCRIPTION"), "sql");
    EXPECT_EQ(row.get<std::string>("COMMENTS"), "");
    EXPECT_EQ(row.get_indicator("TAG"), soci::i_null);
    EXPECT_EQ(row.get<std::string>("LIQUIBASE"), "3.6.3");
    EXPECT_EQ(row.get_indicator("CONTEXTS"), soci::i_null);
    EXPECT_EQ(row.get_indicator("LABELS"), soci::i_null);
    EXPECT_EQ(row.get<std::string>("DEPLOYMENT_ID"), "1965060448");
    ++index;
  }
  EXPECT_EQ(index, std::size(kChangeSets));
  // The unique index keeps one row per pending patch; the flag column defaults to 0.
  db_.Sql("INSERT INTO RUN_PATCHES_FILTER (guid) VALUES ('g');");
  EXPECT_EQ(db_.Count("SELECT selfserviceflag FROM RUN_PATCHES_FILTER"), 0);
  db_.Sql("INSERT INTO PATCH_PENDING_REBOOT (patch_uid) VALUES ('p');");
  // A second row with the same patch_uid breaks the unique index, and soci reports that as an
  // exception.
  EXPECT_THROW(db_.Sql("INSERT INTO PATCH_PENDING_REBOOT (patch_uid) VALUES ('p');"), soci::soci_error);
}

TEST_F(DBBuilderTest, AnUpToDateDatabaseIsLeftAlone) {
  ASSERT_TRUE(Builder()->CreateDatabase());
  // Marking every row lets the test tell kept rows from rewritten ones.
  db_.Sql("UPDATE DATABASECHANGELOG SET DATEEXECUTED = 'then';");
  ASSERT_TRUE(Builder()->CreateDatabase());
  // All seven rows still carry the mark, so the second run wrote nothing.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM DATABASECHANGELOG WHERE DATEEXECUTED = 'then'"), 7);

  // Only the missing change set runs.
  db_.Sql("DROP TABLE PROXY_CONFIG;\nDELETE FROM DATABASECHANGELOG WHERE ID = 'add_proxy_config';");
  ASSERT_TRUE(Builder()->CreateDatabase());
  // Six marked rows plus one fresh one: only add_proxy_config ran again, and the table count shows
  // PROXY_CONFIG is back.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM DATABASECHANGELOG WHERE DATEEXECUTED = 'then'"), 6);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM DATABASECHANGELOG"), 7);
  EXPECT_EQ(Tables().size(), 7u);
}

TEST_F(DBBuilderTest, AFileThatIsNoDatabaseFails) {
  // 4096 bytes of x are not an SQLite file, so the builder logs the failure and returns false.
  test::WriteText(db_.Path(), std::string(4096, 'x'));
  test::LogCapture log;
  EXPECT_FALSE(Builder()->CreateDatabase());
  EXPECT_TRUE(log.Contains("Failed to create SQLite DB [" + db_.Path().string() + "], category: ["));
}

TEST_F(DBBuilderTest, AMissingFolderLeavesAsAnException) {
  // A missing parent folder is not turned into false: the soci exception reaches the caller.
  auto builder = db_builder::MakeDBBuilder((db_.Folder() / "no" / "such" / "x.db3").wstring());
  EXPECT_THROW(builder->CreateDatabase(), soci::soci_error);
}

struct Document {
  const char* name;
  const char* table;
  const char* prefix;
  // Member pointers let one test body run against both document kinds.
  bool (IDBBuilder::*store)(const std::string&, const std::string&);
  bool (IDBBuilder::*import)(const std::string&, const std::string&);
};

const Document kDocuments[] = {
    {"policy", "third_party_policy", "policy", &IDBBuilder::StorePolicy, &IDBBuilder::ImportPolicyFromFile},
    {"os config", "os_patching_config", "os_patching_config", &IDBBuilder::StoreOsPatchingConfig,
     &IDBBuilder::ImportOsPatchingConfigFromFile},
};

TEST_F(DBBuilderTest, StoresOneDocumentWithItsHash) {
  auto builder = Builder();
  ASSERT_TRUE(builder->CreateDatabase());
  for (const auto& doc : kDocuments) {
    SCOPED_TRACE(doc.name);
    EXPECT_TRUE(((*builder).*doc.store)("ab", "c"));
    // Storing text ab with key c must give the known digest kAbcDigest.
    EXPECT_EQ(Stored(doc.table, doc.prefix), std::make_pair(std::string("ab"), std::string(kAbcDigest)));
    // Importing again replaces the row; another division gives another hash.
    const auto file = db_.Folder() / "doc.json";
    test::WriteText(file, "not json at all");
    EXPECT_TRUE(((*builder).*doc.import)(file.string(), "div-1"));
    // Importing the same file twice still leaves one row, since each import replaces the row.
    EXPECT_TRUE(((*builder).*doc.import)(file.string(), "div-1"));
    const auto first = Stored(doc.table, doc.prefix);
    EXPECT_EQ(first.first, "not json at all");
    // The digest takes the division id as its second argument, so div-2 below must give a
    // different hash.
    EXPECT_EQ(first.second, sha256_validator::StringSha256("not json at all", "div-1"));
    EXPECT_EQ(db_.Count(std::string("SELECT COUNT(*) FROM ") + doc.table), 1);
    EXPECT_TRUE(((*builder).*doc.import)(file.string(), "div-2"));
    EXPECT_NE(Stored(doc.table, doc.prefix).second, first.second);

    // A document of many read parts is digested whole, in order.
    std::string large(3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7) % 26);
    test::WriteText(file, large);
    EXPECT_TRUE(((*builder).*doc.import)(file.string(), "div-1"));
    const auto stored = Stored(doc.table, doc.prefix);
    // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing megabytes of text.
    EXPECT_TRUE(stored.first == large);
    EXPECT_EQ(stored.second, sha256_validator::StringSha256(large, "div-1"));
    // Puts the small text back so the failing imports below are checked against it.
    test::WriteText(file, "not json at all");
    EXPECT_TRUE(((*builder).*doc.import)(file.string(), "div-1"));

    // An empty or missing file stores nothing and keeps the stored document.
    test::WriteText(file, "");
    // An empty file and a missing file both return false and leave the stored row alone.
    EXPECT_FALSE(((*builder).*doc.import)(file.string(), "div-1"));
    EXPECT_FALSE(((*builder).*doc.import)((db_.Folder() / "missing.json").string(), "div-1"));
    EXPECT_EQ(Stored(doc.table, doc.prefix).first, "not json at all");
  }
}

// A path that is not a readable, non-empty regular file within the size limit imports
// nothing, says why in the log, and keeps the stored document.
TEST_F(DBBuilderTest, ImportingWhatIsNoDocumentFileKeepsTheStoredDocument) {
  auto builder = Builder();
  ASSERT_TRUE(builder->CreateDatabase());
  const auto fifo = db_.Folder() / "doc.fifo";
  // A FIFO, two devices and a folder exist but are not regular files; each row names the log text
  // its import must give.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto empty = db_.Folder() / "empty.json";
  test::WriteText(empty, "");
  const auto huge = db_.Folder() / "huge.json";
  test::WriteText(huge, "");
  std::filesystem::resize_file(huge, fileutils::kMaxReadFileSize + 1);  // sparse: no disk is used
  const struct Row {
    std::string path;
    std::string logged;
  } rows[] = {
      {fifo.string(), "it is not a regular file"},
      {"/dev/zero", "it is not a regular file"},
      {"/dev/null", "it is not a regular file"},
      {db_.Folder().Path().string(), "it is not a regular file"},
      {huge.string(), "it is larger than the limit of "},
      {empty.string(), "The file <" + empty.string() + "> is empty; nothing was imported"},
      {(db_.Folder() / "missing.json").string(), "error: 2"},
  };
  // A missing file logs its open error number, 2 being no such file on POSIX; every failing import
  // must leave good in place.
  for (const auto& doc : kDocuments) {
    ASSERT_TRUE(((*builder).*doc.store)("good", "d"));
    for (const auto& row : rows) {
      test::LogCapture log;
      EXPECT_FALSE(((*builder).*doc.import)(row.path, "d")) << doc.name << " " << row.path;
      EXPECT_TRUE(log.Contains(row.logged)) << doc.name << " " << row.path << "\n" << log.Text();
      EXPECT_EQ(Stored(doc.table, doc.prefix).first, "good") << doc.name << " " << row.path;
    }
  }
}

TEST_F(DBBuilderTest, AFailedStoreKeepsThePreviousDocument) {
  auto builder = Builder();
  ASSERT_TRUE(builder->CreateDatabase());
  ASSERT_TRUE(builder->StorePolicy("old", "d"));
  // The trigger makes every insert into the policy table fail, so the store fails; the old row
  // still being there shows the replace is undone with it.
  db_.Sql("CREATE TRIGGER refuse BEFORE INSERT ON third_party_policy\nBEGIN\nSELECT RAISE(ABORT, 'refused');\nEND;");
  test::LogCapture log;
  EXPECT_FALSE(builder->StorePolicy("new", "d"));
  // The failure is logged with the open-failure text and the trigger's own message.
  EXPECT_TRUE(log.Contains("Failed to open SQLite DB [" + db_.Path().string() + "], category: ["));
  EXPECT_TRUE(log.Contains("refused"));
  EXPECT_EQ(Stored("third_party_policy", "policy").first, "old");
}

TEST_F(DBBuilderTest, StoringWaitsForTheAgentsWriteLock) {
  auto builder = Builder();
  ASSERT_TRUE(builder->CreateDatabase());
  soci::session agent;
  db_utils::OpenSqlite(agent, db_.Path());
  // The agent's session holds an exclusive lock for 300 ms; StorePolicy must wait for it to clear
  // rather than fail at once.
  agent << "BEGIN EXCLUSIVE";
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent << "COMMIT";
  });
  EXPECT_TRUE(builder->StorePolicy("text", "d"));
  release.join();
  // The stored text shows the write went through once the lock was released.
  EXPECT_EQ(Stored("third_party_policy", "policy").first, "text");
}

}  // namespace
}  // namespace halvo
