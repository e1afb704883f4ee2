/*
 * Checks the patch storage built over a patching database file. A first-run flag makes
 * construction clear the pending-reboot table. Without a database, every read and write fails.
 * Later instances leave the table alone. Run filters are read from the agent's rows, and each call
 * reads the tables again.
 */
#include "cli/use_cases/patch_storage.h"

#include <gtest/gtest.h>

#include "../../common/storage/patching_db_fixture.h"
#include "common/storage/db_local_storage.h"
#include "fakes/fake_system_info_getter.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using Ids = std::vector<std::string>;

// Builds the storage the same way the product does, with a fake system-info getter. Its firstRun
// value is read inside MakePatchStorage, so cleanup happens before the first call on the returned
// object.
std::shared_ptr<IPatchStorage> Make(const test::PatchingDb& db, bool firstRun) {
  std::shared_ptr<ILocalStorage> local = db_local_storage::MakeDBLocalStorage(db.WidePath());
  auto systemInfo = std::make_shared<test::FakeSystemInfoGetter>();
  systemInfo->firstRun = firstRun;
  return patch_storage::MakePatchStorage(local, systemInfo);
}

// The first-run log line still appears with no database file: the cleanup is attempted, then every
// call reports failure through a false or empty result.
TEST(PatchStorage, WithoutADatabaseEveryReadIsAFailure) {
  test::PatchingDb db;  // never created
  test::LogCapture log;
  auto storage = Make(db, true);
  EXPECT_TRUE(log.Contains("First run after reboot, cleannig patches pending reboot..."));
  EXPECT_FALSE(storage->AddPatchPendingReboot("p"));
  EXPECT_FALSE(storage->GetPatchesPendingReboot());
  EXPECT_FALSE(storage->GetApplyNowPatchIds());
  EXPECT_FALSE(storage->GetSelfServicePatchIds());
}

TEST(PatchStorage, FirstRunAfterRebootClearsPendingRebootsOnce) {
  test::PatchingDb db;
  db.Create();
  // A non-first-run instance is used to seed a row, so nothing is cleared before the count check.
  Make(db, false)->AddPatchPendingReboot("p1");
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM patch_pending_reboot"), 1);

  // Constructing with firstRun true empties the table, which is why p1 is gone on the next read.
  auto first = Make(db, true);
  EXPECT_EQ(first->GetPatchesPendingReboot(), PatchIdSet(std::unordered_set<std::string>{}));
  EXPECT_TRUE(first->AddPatchPendingReboot("p2"));
  // Adding the same id again still reports success, and the later read shows p2 only once.
  EXPECT_TRUE(first->AddPatchPendingReboot("p2"));
  // A later instance before the next start leaves the table alone.
  auto later = Make(db, false);
  EXPECT_EQ(later->GetPatchesPendingReboot(), PatchIdSet(std::unordered_set<std::string>{"p2"}));
}

TEST(PatchStorage, RunFiltersComeFromTheAgentsRows) {
  test::PatchingDb db;
  db.Create();
  db.Sql(
      "INSERT INTO run_patches_filter (guid, selfserviceflag) VALUES ('g1', 0);\n"
      "INSERT INTO run_patches_filter (guid, selfserviceflag) VALUES ('g2', 1);");
  auto storage = Make(db, false);
  // g2 has selfserviceflag 1, so it lands in both lists, and the expected order puts it before g1.
  EXPECT_EQ(storage->GetApplyNowPatchIds(), PatchIdList(Ids{"g2", "g1"})) << "self-service ids are apply-now ids too";
  EXPECT_EQ(storage->GetSelfServicePatchIds(), PatchIdList(Ids{"g2"}));

  // The tables are dropped under a live instance: each getter then fails, which shows results are
  // not cached from earlier calls.
  db.Sql("DROP TABLE run_patches_filter;\nDROP TABLE patch_pending_reboot;");
  EXPECT_FALSE(storage->GetApplyNowPatchIds());
  EXPECT_FALSE(storage->GetSelfServicePatchIds());
  EXPECT_FALSE(storage->GetPatchesPendingReboot());
}

}  // namespace
}  // namespace halvo
