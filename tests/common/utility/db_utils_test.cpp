/*
 * Checks that ConfigureSession turns on foreign keys and the busy timeout for an opened SQLite
 * session, and that WidePath converts a wide path to its narrow form.
 */
#include "common/utility/db_utils.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace halvo::db_utils {
namespace {

TEST(DbUtils, ConfigureSessionTurnsOnForeignKeysAndTheBusyTimeout) {
  test::TempFolder folder;
  soci::session session;
  // Blanks and '=' in the folder must not be read as connection options.
  const auto path = folder / "a b=c" / "x.db3";
  std::filesystem::create_directories(path.parent_path());
  OpenSqlite(session, path);
  test::LogCapture log;
  ConfigureSession(session);
  int foreignKeys = 0, timeout = 0;
  session << "PRAGMA foreign_keys;", soci::into(foreignKeys);
  session << "PRAGMA busy_timeout;", soci::into(timeout);
  EXPECT_EQ(foreignKeys, 1);
  EXPECT_EQ(timeout, kBusyTimeoutMs);
  EXPECT_FALSE(log.Contains("Failed setting PRAGMA busy_timeout"));
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(DbUtils, WidePathsConvertWithoutLoss) {
  // Expects the UTF-8 bytes of each character, including one outside the Basic Multilingual Plane.
  EXPECT_EQ(WidePath(L"/tmp/\u00e9t\u00e9/\U0001F600.db3").string(), "/tmp/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80.db3");
}

}  // namespace
}  // namespace halvo::db_utils
