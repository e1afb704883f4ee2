/*
 * Keeps the tool's run parameters in memory, keyed by token, then by parameter name, and writes
 * back only the tokens marked as changed. Load must run first: it records the session, and without
 * it AddRun and RemoveRun refuse. Save replaces each changed run's rows by deleting them and
 * inserting the current ones. A new run whose token another process has already used is moved to a
 * free token, which SavedToken then reports.
 */
#include "patchers/keltowpm/storage/run_parameters_db.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <limits>

#include "common/logger/logger.h"

namespace halvo::keltowpm {

bool RunParametersStorage::AddRun(std::int32_t token, const RunParameter& parameter) {
  if (!session_) return false;
  // A parameter with the same name replaces the earlier one.
  runs_[token][parameter.paramName] = parameter;
  changedTokens_.insert(token);
  return true;
}

// operator[] adds an empty run for an unknown token. That run is not marked changed, but it does
// count as the highest key in MoveToFreeToken.
RunParameters RunParametersStorage::GetRunParameters(std::int32_t token) { return runs_[token]; }

RunParameters& RunParametersStorage::Parameters(std::int32_t token) { return runs_[token]; }

bool RunParametersStorage::RemoveRun(std::int32_t token) {
  if (!session_) return false;
  runs_.erase(token);
  changedTokens_.insert(token);
  return true;
}

std::int32_t RunParametersStorage::SavedToken(std::int32_t token) const {
  const auto moved = movedTokens_.find(token);
  return moved == movedTokens_.end() ? token : moved->second;
}

void RunParametersStorage::Load(soci::session& session) {
  session_ = &session;
  try {
    soci::rowset<soci::row> rows =
        (session.prepare << "SELECT run_token, run_tool, param_name, param_value FROM run_parameters");
    for (const auto& row : rows) {
      const auto token = row.get<int>(0);
      // NULL columns are read as empty strings.
      const auto tool = row.get_indicator(1) == soci::i_null ? std::string() : row.get<std::string>(1);
      const auto name = row.get_indicator(2) == soci::i_null ? std::string() : row.get<std::string>(2);
      const auto value = row.get_indicator(3) == soci::i_null ? std::string() : row.get<std::string>(3);
      runs_[token][name] = RunParameter{name, value, tool};
      // Tokens read from the table are marked as loaded, so Save rewrites them in place instead of
      // treating them as taken.
      loadedTokens_.insert(token);
    }
  } catch (const soci::sqlite3_soci_error& e) {
    HALVO_LOG_ERROR("Failed to read from run_parameters table, err: {}, {}", e.what(), e.result());
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to read from run_parameters table, err: {}", e.what());
  }
  changedTokens_.clear();
}

std::int32_t RunParametersStorage::MoveToFreeToken(soci::session& session, std::int32_t token) {
  // The free token is one above the largest of the token itself, the table's highest and the
  // highest in memory. For example, token 100, table 250 and memory 120 give 251.
  long long highest = token;
  soci::indicator indicator = soci::i_ok;
  session << "SELECT max(run_token) FROM run_parameters", soci::into(highest, indicator);
  if (indicator == soci::i_null || highest < token) highest = token;
  if (!runs_.empty()) highest = std::max<long long>(highest, runs_.rbegin()->first);
  // No token fits above the int32 maximum, so the run stays under its own token.
  if (highest >= std::numeric_limits<std::int32_t>::max()) return token;
  const auto freeToken = static_cast<std::int32_t>(highest + 1);
  runs_[freeToken] = std::move(runs_[token]);
  runs_.erase(token);
  movedTokens_[token] = freeToken;
  HALVO_LOG_WARN("Run token {} was taken by another process; the run is saved under {}", token, freeToken);
  return freeToken;
}

bool RunParametersStorage::Save(soci::session& session) {
  if (changedTokens_.empty()) return true;
  bool allWritten = true;
  for (auto token : changedTokens_) {
    // A token this store has never loaded or saved, but which already has rows, belongs to another
    // process's run.
    if (!loadedTokens_.contains(token) && runs_.contains(token)) {
      long long taken = 0;
      session << "SELECT count(*) FROM run_parameters WHERE run_token = :token", soci::use(token, "token"),
          soci::into(taken);
      if (taken > 0) token = MoveToFreeToken(session, token);
    }
    // Deleting first leaves the table holding exactly the run in memory; a removed run stops after
    // the delete.
    session << "DELETE FROM run_parameters WHERE run_token = :token", soci::use(token, "token");
    const auto run = runs_.find(token);
    if (run == runs_.end()) continue;
    for (const auto& [name, parameter] : run->second) {
      try {
        session << "INSERT INTO run_parameters (run_token, run_tool, param_name, param_value) "
                   "VALUES (:token, :tool, :name, :value)",
            soci::use(token, "token"), soci::use(parameter.runTool, "tool"), soci::use(parameter.paramName, "name"),
            soci::use(parameter.paramValue, "value");
      } catch (const soci::sqlite3_soci_error& e) {
        HALVO_LOG_ERROR("Failed to insert into run_parameters table, err: {}, {}", e.what(), e.result());
        // A failed insert is logged, and the remaining rows are still tried.
        allWritten = false;
      }
    }
    // Saved tokens count as loaded, so a later save does not move them again.
    loadedTokens_.insert(token);
  }
  changedTokens_.clear();
  return allWritten;
}

}  // namespace halvo::keltowpm
