#pragma once
// Brings a database up to the schema of an embedded change-log script: comment
// markers cut the script into a lock-table section, a change-log-table section and
// change sets; only change sets whose id and author are not yet recorded in
// DATABASECHANGELOG run, all inside one transaction.
#include <istream>
#include <string>
#include <vector>

namespace soci {
class session;
}

namespace halvo::db_migrator {

struct ChangeSet {
  std::string id;
  std::string author;
  std::string changelog;
  std::vector<std::string> lines;
};

enum class ScriptSection {
  Start = 0,
  CreateLockTable = 1,
  LockDatabase = 2,
  CreateChangeLogTable = 3,
  ChangeSet = 4,
  ReleaseLock = 5,
  None = 6,
};

class ChangelogMigrator {
 public:
  // Reads the whole script; no failures of its own.
  void Parse(std::istream& script);
  // Applies the parsed script in one transaction; on failure rolls back and rethrows.
  void Migrate(soci::session& session);

  const std::vector<ChangeSet>& ChangeSets() const { return changeSets_; }
  const std::vector<std::string>& LockTableLines() const { return lockTableLines_; }
  const std::string& LockStatement() const { return lockStatement_; }
  const std::string& ChangeLogTableStatement() const { return changeLogTableStatement_; }
  const std::string& ReleaseStatement() const { return releaseStatement_; }

 private:
  void SetSection(ScriptSection section);
  void AddLine(const std::string& line);
  std::string BuildPendingScript(const std::vector<std::pair<std::string, std::string>>& applied) const;

  ScriptSection section_ = ScriptSection::None;
  ChangeSet current_;
  std::vector<ChangeSet> changeSets_;
  std::vector<std::string> lockTableLines_;
  std::string lockStatement_;
  std::string changeLogTableStatement_;
  std::string releaseStatement_;
};

// Reads one statement: lines up to one that ends with ';', or, once a line reading
// just "begin" opened a block, up to a line reading "end;" (both ignoring case).
std::string ReadStatement(std::istream& in);
// Every non-empty statement of the stream, trimmed, in order.
std::vector<std::string> SplitStatements(std::istream& in);
// Executes the stream's statements in order; the first failure throws.
void ExecuteScript(soci::session& session, std::istream& in);
void ExecuteLines(soci::session& session, const std::vector<std::string>& lines);

}  // namespace halvo::db_migrator
