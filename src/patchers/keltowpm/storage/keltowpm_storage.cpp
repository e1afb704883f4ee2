/*
 * Opens the tool's SQLite database through one soci session held in a SqlSession. When the file is
 * missing, it creates the file and its folders, and it runs the embedded change-log script once
 * per database per process. Save and TrimPatchLog do nothing until Open has succeeded.
 * GetRunParametersStorage loads the run parameters on first use. Save then trims the patch log and
 * writes those parameters in one transaction under the WPM database mutex.
 */
#include "patchers/keltowpm/storage/keltowpm_storage.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "common/logger/logger.h"
#include "common/utility/db_migrator.h"
#include "common/utility/db_utils.h"
#include "common/utility/wpm_db_mutex.h"
#include "patchers/keltowpm/storage/keltowpm_changelog.h"

namespace halvo::keltowpm {
namespace {

// Rank the log by time, newest first, and drop every row beyond the limit.
constexpr std::string_view kTrimPatchLog =
    "DELETE FROM wpm_patch_log WHERE rowid NOT IN (SELECT rowid FROM (SELECT rowid, ROW_NUMBER() OVER "
    "(ORDER BY timestamp DESC) AS row_number FROM wpm_patch_log) WHERE row_number <= ";

// The databases whose script this process has applied. Kept per file, so that a second
// database opened in the same process is still brought up to date.
std::set<std::wstring>& ScriptAppliedTo() {
  // A function-local static, built on first use and shared by every Storage for the life of the
  // process.
  static std::set<std::wstring> applied;
  return applied;
}

}  // namespace

SqlSession::SqlSession(std::unique_ptr<soci::session> session, Releaser releaser)
    : session_(std::move(session)), releaser_(std::move(releaser)) {}

SqlSession::~SqlSession() {
  // The releaser that Storage supplies only destroys the session.
  if (releaser_) releaser_(std::move(session_));
}

Storage::Storage(std::wstring databasePath)
    : databasePath_(std::move(databasePath)),
      db_session_(std::make_shared<SqlSession>(std::make_unique<soci::session>(),
                                               [](std::unique_ptr<soci::session> session) { session.reset(); })) {}

Storage::~Storage() {
  if (opened_) {
    try {
      // Closed only when a backend is attached; a close error is logged and never leaves the
      // destructor.
      auto& session = db_session_->Get();
      if (session.get_backend() != nullptr) session.close();
    } catch (const std::exception& e) {
      HALVO_LOG_ERROR("Failed on db_session_.close(), error message [{}]", e.what());
    }
  }
  db_session_.reset();
}

void Storage::CreateDatabaseFile() const {
  const auto path = db_utils::WidePath(databasePath_);
  HALVO_LOG_INFO("creating sqlite database: {}", path.string());
  // A separate session makes the empty file; the member session is opened on it afterwards.
  soci::session session;
  db_utils::OpenSqlite(session, path);
  session.close();
}

void Storage::ApplyScript() {
  std::istringstream script{std::string(keltowpm_storage::kWpmDbChangelog)};
  db_migrator::ChangelogMigrator migrator;
  migrator.Parse(script);
  migrator.Migrate(db_session_->Get());
  ScriptAppliedTo().insert(databasePath_);
}

bool Storage::Open() {
  if (opened_) return true;
  const auto path = db_utils::WidePath(databasePath_);
  try {
    if (!std::filesystem::exists(std::filesystem::status(path))) {
      std::filesystem::create_directories(path.parent_path());
      CreateDatabaseFile();
    }
    auto& session = db_session_->Get();
    db_utils::OpenSqlite(session, path);
    db_utils::ConfigureSession(session);
    // A just-created file is still zero bytes, so it gets the script. Otherwise each process runs
    // the script once per database, the first time Open gets this far.
    if (std::filesystem::file_size(path) == 0 || !ScriptAppliedTo().contains(databasePath_)) ApplyScript();
    opened_ = true;
  } catch (const soci::soci_error& e) {
    HALVO_LOG_ERROR("Failed to open SQLite DB [{}], category: [{}] error: [{}]", path.string(),
                    static_cast<int>(e.get_error_category()), e.what());
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to open SQLite DB [{}], error: [{}]", path.string(), e.what());
  }
  // On failure the half-opened session is closed, so a later Open starts over.
  if (!opened_ && db_session_->Get().get_backend() != nullptr) db_session_->Get().close();
  return opened_;
}

std::shared_ptr<IRunParametersStorage> Storage::GetRunParametersStorage() {
  if (!runParameters_) {
    runParameters_ = std::make_shared<RunParametersStorage>();
    // Loaded once, from whatever the session holds at that moment; later calls return the same
    // store without reading again.
    runParameters_->Load(db_session_->Get());
  }
  return runParameters_;
}

bool Storage::Save() {
  if (!opened_) return false;
  wpm_db_mutex::WpmDbMutex mutex;  // released on every way out
  auto& session = db_session_->Get();
  try {
    soci::transaction transaction(session);
    // TrimPatchLog logs its own errors, so a failed trim does not stop the save. A soci_error
    // before commit leaves the transaction uncommitted, and soci rolls it back when it goes out of
    // scope.
    TrimPatchLog(keltowpm_storage::kPatchLogRowLimit);
    bool written = true;
    if (runParameters_) written = runParameters_->Save(session);
    transaction.commit();
    // A refused parameter row still lets the other rows commit; only the return value reports it.
    return written;
  } catch (const soci::soci_error& e) {
    HALVO_LOG_ERROR("Failed to save data to sqlite DB, error info: {}", e.what());
    return false;
  }
}

void Storage::TrimPatchLog(std::int64_t limit) {
  if (!opened_) return;
  try {
    // The limit is appended as text and closes the subquery, so 10000 gives "... WHERE row_number
    // <= 10000)". Rows with equal timestamps are ranked in no set order.
    soci::statement statement = (db_session_->Get().prepare << std::string(kTrimPatchLog) + std::to_string(limit) + ")");
    statement.execute(true);
    const auto deleted = statement.get_affected_rows();
    if (deleted > 0) HALVO_LOG_INFO("Log records were trimmed - deleted {} records.", deleted);
  } catch (const soci::soci_error& e) {
    HALVO_LOG_ERROR("Failed to trim log records: {}", e.what());
  }
}

}  // namespace halvo::keltowpm

namespace halvo::keltowpm_storage {

std::unique_ptr<keltowpm::IStorage> MakeStorage(const std::wstring& databasePath) {
  return std::make_unique<keltowpm::Storage>(databasePath);
}

}  // namespace halvo::keltowpm_storage
