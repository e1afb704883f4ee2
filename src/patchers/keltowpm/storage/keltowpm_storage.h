#pragma once
// The KeltoWPM tool's SQLite database as this program uses it: created when missing, brought
// up to date from the embedded change-log script, holding the tool's run parameters, and
// with the tool's patch log trimmed on every save. Writes hold the WPM database mutex.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "patchers/keltowpm/storage/run_parameters_db.h"

namespace soci {
class session;
}

namespace halvo::keltowpm {

class IStorage {
 public:
  // Closes the session when it is open.
  virtual ~IStorage() = default;
  // This database's run parameters: made and loaded on the first call, the same store after.
  virtual std::shared_ptr<IRunParametersStorage> GetRunParametersStorage() = 0;
  // Writes the pending changes in one transaction under the WPM database mutex. False when
  // nothing could be written (not open, an SQLite error, a run-parameter row refused). Throws
  // the mutex's std::runtime_error when the mutex cannot be taken.
  virtual bool Save() = 0;
  // Makes the database usable; true when it is open.
  virtual bool Open() = 0;
};

// One database session, handed to its releaser when it goes.
class SqlSession {
 public:
  using Releaser = std::function<void(std::unique_ptr<soci::session>)>;
  SqlSession(std::unique_ptr<soci::session> session, Releaser releaser);
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;
  soci::session& Get() { return *session_; }

 private:
  std::unique_ptr<soci::session> session_;
  Releaser releaser_;
};

class Storage : public IStorage {
 public:
  explicit Storage(std::wstring databasePath);
  ~Storage() override;

  std::shared_ptr<IRunParametersStorage> GetRunParametersStorage() override;
  bool Save() override;
  bool Open() override;

  // Keeps the newest `limit` rows of the tool's patch log.
  void TrimPatchLog(std::int64_t limit);

 private:
  void CreateDatabaseFile() const;
  void ApplyScript();

  bool opened_ = false;
  std::wstring databasePath_;
  std::shared_ptr<SqlSession> db_session_;
  std::shared_ptr<RunParametersStorage> runParameters_;
};

}  // namespace halvo::keltowpm

namespace halvo::keltowpm_storage {

// Rows of the tool's patch log kept by every save.
inline constexpr std::int64_t kPatchLogRowLimit = 10'000;

std::unique_ptr<keltowpm::IStorage> MakeStorage(const std::wstring& databasePath);

}  // namespace halvo::keltowpm_storage
