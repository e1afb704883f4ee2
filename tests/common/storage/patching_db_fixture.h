#pragma once
// A patching database in a fresh temporary folder, made from the embedded change-log
// script, plus the agent's side written with plain SQL as the agent would.
#include <soci/soci.h>

#include <sstream>
#include <string>

#include "common/storage/patching_db_changelog.h"
#include "common/utility/db_migrator.h"
#include "common/utility/db_utils.h"
#include "support/temp_folder.h"

namespace halvo::test {

class PatchingDb {
 public:
  PatchingDb() : path_(folder_ / "storage" / "keltormm_halvo_patching.db3") {
    std::filesystem::create_directories(path_.parent_path());
  }

  const std::filesystem::path& Path() const { return path_; }
  std::wstring WidePath() const { return path_.wstring(); }
  const TempFolder& Folder() const { return folder_; }

  void Create() {
    soci::session session;
    db_utils::OpenSqlite(session, path_);
    db_migrator::ChangelogMigrator migrator;
    std::istringstream script{std::string(db_builder::kPatchingDbChangelog)};
    migrator.Parse(script);
    migrator.Migrate(session);
  }

  // Runs statements on a connection of its own (the agent's side).
  void Sql(const std::string& statements) {
    soci::session session;
    db_utils::OpenSqlite(session, path_);
    std::istringstream in(statements);
    db_migrator::ExecuteScript(session, in);
  }

  long long Count(const std::string& query) {
    soci::session session;
    db_utils::OpenSqlite(session, path_);
    long long value = 0;
    session << query, soci::into(value);
    return value;
  }

 private:
  TempFolder folder_;
  std::filesystem::path path_;
};

}  // namespace halvo::test
