#pragma once
// The run parameters the KeltoWPM tool reads from the shared database: named values under a
// run token. An in-memory copy of the RUN_PARAMETERS table, loaded once and written back
// inside the storage's save transaction.
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace soci {
class session;
}

namespace halvo::keltowpm {

struct RunParameter {
  std::string paramName;
  std::string paramValue;
  std::string runTool;  // the tool the run is meant for

  bool operator==(const RunParameter&) const = default;
};

using RunParameters = std::map<std::string, RunParameter>;
// Run token to its parameters by name.
using RunParameterMap = std::map<std::int32_t, RunParameters>;

class IRunParametersStorage {
 public:
  virtual ~IRunParametersStorage() = default;
  // Sets the parameter under the token; false when the store was never loaded.
  virtual bool AddRun(std::int32_t token, const RunParameter& parameter) = 0;
  // A copy of the token's parameters; an unknown token gets an empty entry.
  virtual RunParameters GetRunParameters(std::int32_t token) = 0;
  // The token's parameters in the store; changes made through it are not saved by themselves.
  virtual RunParameters& Parameters(std::int32_t token) = 0;
  // Drops the token with its parameters; false when the store was never loaded.
  virtual bool RemoveRun(std::int32_t token) = 0;
  // The token under which a run added as `token` was saved: another process may have saved
  // the same token first, and then this run moved to the next free one.
  virtual std::int32_t SavedToken(std::int32_t token) const = 0;
};

// How a run's token travels from AddRun to the tool, through three bookkeeping sets:
// - loadedTokens_: tokens whose rows this store has read (Load) or written (Save); their rows in
//   the table are ours to replace.
// - changedTokens_: tokens added or removed since the last Load or Save; Save writes only these,
//   each as delete-then-insert, so runs another process stored meanwhile are left alone.
// - movedTokens_: a changed token that was never loaded but has rows in the table by the time of
//   Save was taken by another process; its run moves to the next free token (above the table's and
//   this store's highest) and the move is kept here.
// SavedToken maps the token the caller added under to the one saved, which is the one the tool
// must be given.
class RunParametersStorage : public IRunParametersStorage {
 public:
  bool AddRun(std::int32_t token, const RunParameter& parameter) override;
  RunParameters GetRunParameters(std::int32_t token) override;
  RunParameters& Parameters(std::int32_t token) override;
  bool RemoveRun(std::int32_t token) override;
  std::int32_t SavedToken(std::int32_t token) const override;

  // Remembers the session and reads the table into the store (entries already held stay).
  void Load(soci::session& session);
  // Writes the runs changed since the last load or save; rows of other runs are left as they
  // are, so runs another process stored meanwhile survive. Must run inside a transaction.
  // False when a row could not be inserted. The delete's SQLite error reaches the caller.
  bool Save(soci::session& session);

  bool IsDirty() const { return !changedTokens_.empty(); }
  const RunParameterMap& Runs() const { return runs_; }

 private:
  std::int32_t MoveToFreeToken(soci::session& session, std::int32_t token);

  RunParameterMap runs_;
  soci::session* session_ = nullptr;  // owned by the storage
  std::set<std::int32_t> changedTokens_;
  std::set<std::int32_t> loadedTokens_;
  std::map<std::int32_t, std::int32_t> movedTokens_;
};

}  // namespace halvo::keltowpm
