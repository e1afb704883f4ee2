/*
 * Parses a change-log SQL script into sections and change sets, then applies whatever the database
 * lacks. Parse runs each right-trimmed line through the header regex and the fixed section
 * markers. SetSection stores the change set being filled, and AddLine routes every other line by
 * the current section. Migrate creates the lock and change-log tables when sqlite_master lacks
 * them, reads the recorded ID/AUTHOR pairs, and runs the unrecorded change sets through
 * ExecuteScript, which cuts text into statements with SplitStatements and ReadStatement. Parse
 * must run before Migrate, and a second Parse appends to what the first collected.
 */
#include "common/utility/db_migrator.h"

#include <boost/regex.hpp>
#include <soci/soci.h>

#include <cctype>
#include <sstream>
#include <utility>

#include "common/logger/logger.h"

namespace halvo::db_migrator {

namespace {

// These are the six characters std::isspace accepts in the "C" locale, so the result never depends
// on the current locale.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string TrimRight(std::string text) {
  while (!text.empty() && IsCSpace(text.back())) text.pop_back();
  return text;
}

std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  while (begin < text.size() && IsCSpace(text[begin])) ++begin;
  std::size_t end = text.size();
  while (end > begin && IsCSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool EqualsIgnoringCase(const std::string& text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(word[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// For example, "-- Changeset main.sql::42-add::dev note" gives changelog "main.sql", id "42-add"
// and author "dev". The trailing ".*" is needed because regex_match must cover the whole line.
const boost::regex& HeaderPattern() {
  static const boost::regex pattern(R"(-- Changeset\s+(?<changelog>\S+)::(?<id>[^:]+)::(?<author>\S+).*)",
                                    boost::regex::perl);
  return pattern;
}

const boost::regex& CommentPattern() {
  static const boost::regex pattern("--.*", boost::regex::perl);
  return pattern;
}

// Matches a line whose last non-blank character is ';', since the match must span the whole line.
const boost::regex& StatementEndPattern() {
  static const boost::regex pattern(R"(.*;\s*)", boost::regex::perl);
  return pattern;
}

// True when the query yields at least one row; the fetched name itself is not used.
bool TableExists(soci::session& session, const char* query) {
  std::string name;
  soci::statement st = (session.prepare << query, soci::into(name));
  st.execute(true);
  return st.got_data();
}

}  // namespace

// Leaving the ChangeSet section pushes the filled change set and starts an empty one. A change set
// is therefore stored only when a later header or marker changes the section.
void ChangelogMigrator::SetSection(ScriptSection section) {
  if (section_ == ScriptSection::ChangeSet) {
    changeSets_.push_back(std::move(current_));
    current_ = ChangeSet{};
  }
  section_ = section;
}

// The lock, change-log-table and release sections keep only their last line. Lines seen in Start
// or None, before any marker, are dropped.
void ChangelogMigrator::AddLine(const std::string& line) {
  switch (section_) {
    case ScriptSection::CreateLockTable:
      lockTableLines_.push_back(line);
      break;
    case ScriptSection::LockDatabase:
      lockStatement_ = line;
      break;
    case ScriptSection::CreateChangeLogTable:
      changeLogTableStatement_ = line;
      break;
    case ScriptSection::ChangeSet:
      current_.lines.push_back(line);
      break;
    case ScriptSection::ReleaseLock:
      releaseStatement_ = line;
      break;
    case ScriptSection::Start:
    case ScriptSection::None:
      break;
  }
}

// Markers must equal the right-trimmed line exactly, case included.
void ChangelogMigrator::Parse(std::istream& script) {
  static const std::pair<std::string_view, ScriptSection> kMarkers[] = {
      {"-- Create Database Lock Table", ScriptSection::CreateLockTable},
      {"-- Lock Database", ScriptSection::LockDatabase},
      {"-- Create Database Change Log Table", ScriptSection::CreateChangeLogTable},
      {"-- Release Database Lock", ScriptSection::ReleaseLock},
  };
  std::string raw;
  while (std::getline(script, raw)) {
    const std::string line = TrimRight(std::move(raw));
    if (line.empty()) continue;
    boost::smatch match;
    // SetSection(Start) first stores any change set still open; then the new one's fields are
    // filled, and the switch from Start to ChangeSet stores nothing.
    if (boost::regex_match(line, match, HeaderPattern())) {
      SetSection(ScriptSection::Start);
      current_.id = match["id"].str();
      current_.author = match["author"].str();
      current_.changelog = match["changelog"].str();
      SetSection(ScriptSection::ChangeSet);
      continue;
    }
    bool marker = false;
    for (const auto& [text, section] : kMarkers) {
      if (line == text) {
        SetSection(section);
        marker = true;
        break;
      }
    }
    // Marker lines and every other line beginning with "--" are dropped. A comment indented with
    // leading blanks does not match and is kept.
    if (marker || boost::regex_match(line, CommentPattern())) continue;
    AddLine(line);
  }
}

// A change set is skipped only when both its id and its author match one recorded row, so the same
// id under another author still runs. Lines are joined with '\n' so that ReadStatement can split
// them again.
std::string ChangelogMigrator::BuildPendingScript(
    const std::vector<std::pair<std::string, std::string>>& applied) const {
  HALVO_LOG_DEBUG("changes: {}", changeSets_.size());
  std::string pending;
  for (const auto& changeSet : changeSets_) {
    bool recorded = false;
    for (const auto& [id, author] : applied) {
      if (id == changeSet.id && author == changeSet.author) {
        recorded = true;
        break;
      }
    }
    if (recorded) continue;
    HALVO_LOG_DEBUG("applying changeset {} {}", changeSet.id, changeSet.author);
    for (const auto& line : changeSet.lines) {
      pending += line;
      pending += '\n';
    }
  }
  return pending;
}

void ChangelogMigrator::Migrate(soci::session& session) {
  // The transaction's destructor rolls everything back when a step throws.
  soci::transaction transaction(session);
  // The change-log table must exist before the select below reads it.
  if (!TableExists(session,
                   "SELECT name FROM sqlite_master WHERE type='table' AND name='DATABASECHANGELOGLOCK'")) {
    HALVO_LOG_DEBUG("creating lock table");
    ExecuteLines(session, lockTableLines_);
  }
  if (!TableExists(session, "SELECT name FROM sqlite_master WHERE type='table' AND name='DATABASECHANGELOG'")) {
    HALVO_LOG_DEBUG("creating change log table");
    std::istringstream statement(changeLogTableStatement_);
    ExecuteScript(session, statement);
  }
  std::vector<std::pair<std::string, std::string>> applied;
  {
    // The block ends the rowset before ExecuteScript prepares further statements on the session.
    soci::rowset<soci::row> rows = (session.prepare << "select ID, AUTHOR from DATABASECHANGELOG");
    for (const auto& row : rows) applied.emplace_back(row.get<std::string>(0), row.get<std::string>(1));
  }
  std::istringstream pending(BuildPendingScript(applied));
  ExecuteScript(session, pending);
  transaction.commit();
}

// Each trimmed line is appended after a space, so "CREATE TABLE t (" / "a INT" / ");" becomes
// "CREATE TABLE t ( a INT );". In a trigger, the ';' lines after "BEGIN" do not end the statement;
// only "END;" does. At the end of the stream, whatever was gathered is returned.
std::string ReadStatement(std::istream& in) {
  std::string statement;
  bool block = false;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = Trim(raw);
    statement += ' ';
    statement += line;
    if (EqualsIgnoringCase(line, "begin")) block = true;
    if (block) {
      if (EqualsIgnoringCase(line, "end;")) break;
    } else if (boost::regex_match(line, StatementEndPattern())) {
      break;
    }
  }
  // Strips the leading space added before the first line.
  std::size_t begin = 0;
  while (begin < statement.size() && IsCSpace(statement[begin])) ++begin;
  return statement.substr(begin);
}

// The call made after the last statement reads nothing and returns an empty string, which is
// dropped.
std::vector<std::string> SplitStatements(std::istream& in) {
  std::vector<std::string> statements;
  while (in) {
    std::string statement = Trim(ReadStatement(in));
    if (!statement.empty()) statements.push_back(std::move(statement));
  }
  return statements;
}

// Each statement is prepared and run on its own, with nothing bound. The first one that throws
// stops the rest, and Migrate's transaction then rolls back.
void ExecuteScript(soci::session& session, std::istream& in) {
  for (const auto& statement : SplitStatements(in)) {
    soci::statement st = (session.prepare << statement);
    st.execute(true);
  }
}

// Lines are joined with '\n' so they split into statements exactly as a script stream does.
void ExecuteLines(soci::session& session, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  std::istringstream in(text);
  ExecuteScript(session, in);
}

}  // namespace halvo::db_migrator
