/*
 * Tests of the SQLite-backed local storage made by db_local_storage::MakeDBLocalStorage. The
 * fixture creates a database through test::PatchingDb before each test, and OpenStorage opens a
 * storage on its path. Tests then change rows and tables with db_.Sql and check what each getter
 * returns. They fix the line between a missing value and a failed read: an empty table reads as
 * empty text, an empty set or an empty list, while a dropped table, a NULL column or a closed
 * session gives no value and logs an error. They also cover Open on a database that does not
 * exist, waiting for another session's exclusive lock, and repeated Close.
 */
#include "common/storage/db_local_storage.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <thread>

#include "common/utility/db_utils.h"
#include "patching_db_fixture.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using Ids = std::vector<std::string>;

// A fresh database is created before each test; db_ stays reachable so a test can change rows and
// tables underneath a storage that is already open.
class LocalStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.Create(); }
  // Uses EXPECT_TRUE, not ASSERT_TRUE, because gtest's fatal assertions only work in functions
  // returning void; a failed Open still hands back the storage, and the test reports its later
  // failures.
  std::unique_ptr<ILocalStorage> OpenStorage() {
    auto storage = db_local_storage::MakeDBLocalStorage(db_.WidePath());
    EXPECT_TRUE(storage->Open());
    return storage;
  }
  test::PatchingDb db_;
};

// Not a fixture test: the temporary folder holds no storage folder and no database, so every call
// meets an absent database.
TEST(LocalStorageClosed, MissingDatabaseGivesEmptyAnswers) {
  test::TempFolder folder;
  auto storage = db_local_storage::MakeDBLocalStorage((folder / "storage" / "none.db3").wstring());
  test::LogCapture log;
  // Before Open nothing is logged and nothing is touched.
  EXPECT_FALSE(storage->GetPolicyJson());
  EXPECT_FALSE(storage->AddPatchPendingReboot("p"));
  EXPECT_EQ(log.Text(), "");

  // Each failed Open logs its own line, so two attempts give a count of two, and Open never
  // creates the file.
  EXPECT_FALSE(storage->Open());
  EXPECT_FALSE(storage->Open());
  EXPECT_EQ(log.Count("Db not created"), 2);
  EXPECT_FALSE(storage->IsOpen());
  EXPECT_FALSE(std::filesystem::exists(folder / "storage" / "none.db3")) << "the storage never creates the database";

  EXPECT_FALSE(storage->GetPolicyJson());
  EXPECT_FALSE(storage->GetPolicyHash());
  EXPECT_FALSE(storage->GetOsPatchingConfigJson());
  EXPECT_FALSE(storage->GetOsPatchingConfigHash());
  EXPECT_FALSE(storage->GetCacheNodeList());
  EXPECT_FALSE(storage->GetProxyConfig());
  EXPECT_FALSE(storage->GetPatchesPendingReboot());
  EXPECT_FALSE(storage->ClearPatchesPendingReboot());
  EXPECT_FALSE(storage->GetApplyNowPatchIds()) << "closed storage is a failure, not an empty list";
  EXPECT_FALSE(storage->GetSelfServicePatchIds());
  // Close on a storage that never opened still reports success.
  EXPECT_TRUE(storage->Close());
}

TEST_F(LocalStorageTest, ReadsTheStoredDocumentsAndHashes) {
  auto storage = OpenStorage();
  // With no row yet, the getters return an engaged optional holding empty text rather than no
  // value.
  EXPECT_EQ(storage->GetPolicyJson(), std::optional<std::string>("")) << "no row reads as an empty text";
  EXPECT_EQ(storage->GetPolicyHash(), std::optional<std::string>(""));

  db_.Sql(
      "INSERT INTO third_party_policy (policy_json, policy_hash) values('{\"products\":[]}', 'abc');\n"
      "INSERT INTO os_patching_config (os_patching_config_json, os_patching_config_hash) values('{}', 'def');");
  EXPECT_EQ(storage->GetPolicyJson(), std::optional<std::string>("{\"products\":[]}"));
  EXPECT_EQ(storage->GetPolicyHash(), std::optional<std::string>("abc"));
  EXPECT_EQ(storage->GetOsPatchingConfigJson(), std::optional<std::string>("{}"));
  EXPECT_EQ(storage->GetOsPatchingConfigHash(), std::optional<std::string>("def"));

  // A NULL hash column makes the read fail; it comes back as no value plus a log line, while the
  // session stays open for the next read.
  db_.Sql("UPDATE third_party_policy SET policy_hash = NULL;");
  test::LogCapture log;
  EXPECT_FALSE(storage->GetPolicyHash());
  EXPECT_TRUE(log.Contains("Error while reading hash from DB table: "));
  EXPECT_TRUE(storage->IsOpen()) << "a failed read leaves the session usable";
  EXPECT_TRUE(storage->GetPolicyJson());
}

TEST_F(LocalStorageTest, CacheNodeListComesFromTheAgentsTable) {
  auto storage = OpenStorage();
  {
    test::LogCapture log;
    // The cache_nodes table is not part of the created schema, so the first read fails with
    // SQLite's no-such-table message and a note that this can be normal.
    EXPECT_FALSE(storage->GetCacheNodeList());
    EXPECT_TRUE(log.Contains("Error while cachenode list from DB table: "));
    EXPECT_TRUE(log.Contains("no such table: cache_nodes"));
    EXPECT_TRUE(log.Contains("may be normal if there is no config"));
  }
  // Once the table exists but holds no row, the result is empty text, as for the other documents.
  db_.Sql("CREATE TABLE cache_nodes (cachenodelist text);");
  EXPECT_EQ(storage->GetCacheNodeList(), std::optional<std::string>(""));
  db_.Sql("INSERT INTO cache_nodes VALUES ('{\"nodes\":[]}');");
  EXPECT_EQ(storage->GetCacheNodeList(), std::optional<std::string>("{\"nodes\":[]}"));
}

TEST_F(LocalStorageTest, PendingRebootsAreKeptOncePerPatch) {
  auto storage = OpenStorage();
  EXPECT_EQ(storage->GetPatchesPendingReboot(), PatchIdSet(std::unordered_set<std::string>{}));
  EXPECT_TRUE(storage->AddPatchPendingReboot("p1"));
  // A second add of the same ID still reports success but leaves one row, so p1 and p2 give a
  // count of two.
  EXPECT_TRUE(storage->AddPatchPendingReboot("p1"));
  EXPECT_TRUE(storage->AddPatchPendingReboot("p2"));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM PATCH_PENDING_REBOOT"), 2);
  EXPECT_EQ(storage->GetPatchesPendingReboot(), PatchIdSet(std::unordered_set<std::string>{"p1", "p2"}));
  EXPECT_TRUE(storage->ClearPatchesPendingReboot());
  EXPECT_EQ(storage->GetPatchesPendingReboot(), PatchIdSet(std::unordered_set<std::string>{}));

  // With the table dropped, each of the three calls fails and logs its own line.
  db_.Sql("DROP TABLE PATCH_PENDING_REBOOT;");
  test::LogCapture log;
  EXPECT_FALSE(storage->GetPatchesPendingReboot()) << "a failed read is no value, never an empty set";
  EXPECT_TRUE(log.Contains("Failed to get patches pending reboot. Error: ["));
  EXPECT_FALSE(storage->AddPatchPendingReboot("p3"));
  EXPECT_TRUE(log.Contains("Failed to add patch pending reboot. Error: ["));
  EXPECT_FALSE(storage->ClearPatchesPendingReboot());
  EXPECT_TRUE(log.Contains("Failed to remove patches pending reboot. Error: ["));
}

TEST_F(LocalStorageTest, RunFiltersListGuidsInDescendingOrder) {
  auto storage = OpenStorage();
  EXPECT_EQ(storage->GetApplyNowPatchIds(), PatchIdList(Ids{}));
  // Row b has no selfserviceflag, so it is listed for apply-now but not for self-service.
  // Descending order compares bytes, so upper-case B, which sorts before every lower-case letter,
  // comes last: c, b, a, B.
  db_.Sql(
      "INSERT INTO run_patches_filter (guid, selfserviceflag) VALUES ('a', 0);\n"
      "INSERT INTO run_patches_filter (guid, selfserviceflag) VALUES ('c', 1);\n"
      "INSERT INTO run_patches_filter (guid) VALUES ('b');\n"
      "INSERT INTO run_patches_filter (guid, selfserviceflag) VALUES ('B', 1);");
  EXPECT_EQ(storage->GetApplyNowPatchIds(), PatchIdList(Ids{"c", "b", "a", "B"}));
  EXPECT_EQ(storage->GetSelfServicePatchIds(), PatchIdList(Ids{"c", "B"}));

  db_.Sql("DROP TABLE run_patches_filter;");
  test::LogCapture log;
  const auto applyNow = storage->GetApplyNowPatchIds();
  ASSERT_FALSE(applyNow) << "a failed read must not look like an empty filter";
  EXPECT_NE(applyNow.error().find("no such table"), std::string::npos) << applyNow.error();
  EXPECT_FALSE(storage->GetSelfServicePatchIds());
  // Each failed call logs once, so the two reads give two lines.
  EXPECT_EQ(log.Count("Failed to read patches filter. Error: ["), 2);
}

TEST_F(LocalStorageTest, ProxyConfigIsHandedOnUnchanged) {
  auto storage = OpenStorage();
  {
    test::LogCapture log;
    // Unlike the other getters, an empty PROXY_CONFIG table gives no value, and logs nothing.
    EXPECT_FALSE(storage->GetProxyConfig());
    EXPECT_EQ(log.Text(), "");
  }
  db_.Sql("INSERT INTO PROXY_CONFIG (host, port, username, password) VALUES ('proxy.local', 3128, 'user', 's3cret');");
  auto proxy = storage->GetProxyConfig();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.local");
  EXPECT_EQ(proxy->port, 3128);
  EXPECT_EQ(proxy->userName, "user");
  EXPECT_EQ(proxy->password, "s3cret");
  EXPECT_FALSE(proxy->IsEmpty());

  db_.Sql("UPDATE PROXY_CONFIG SET username = NULL;");
  test::LogCapture log;
  // A NULL username fails the whole read; the log line must not echo the stored password.
  EXPECT_FALSE(storage->GetProxyConfig());
  EXPECT_TRUE(log.Contains("Failed to read proxy config. Error: ["));
  EXPECT_FALSE(log.Contains("s3cret"));
}

// Another session holds an exclusive lock, and a thread commits it after 300 ms; the add passes
// only if the storage waits for that lock instead of failing at once.
TEST_F(LocalStorageTest, WaitsForTheAgentsWriteLock) {
  auto storage = OpenStorage();
  soci::session agent;
  db_utils::OpenSqlite(agent, db_.Path());
  agent << "BEGIN EXCLUSIVE";
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    agent << "COMMIT";
  });
  EXPECT_TRUE(storage->AddPatchPendingReboot("p1"));
  release.join();
  EXPECT_EQ(storage->GetPatchesPendingReboot(), PatchIdSet(std::unordered_set<std::string>{"p1"}));
}

// A second Close also succeeds, reads on a closed storage fail, and the same object can be opened
// again.
TEST_F(LocalStorageTest, CloseIsIdempotent) {
  auto storage = OpenStorage();
  EXPECT_TRUE(storage->Close());
  EXPECT_FALSE(storage->IsOpen());
  EXPECT_TRUE(storage->Close());
  EXPECT_FALSE(storage->GetPolicyJson());
  EXPECT_TRUE(storage->Open());
}

}  // namespace
}  // namespace halvo
