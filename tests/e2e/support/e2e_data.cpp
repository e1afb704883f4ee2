/*
 * Helpers that read what a halvo run left on disk and seed its inputs: SQLite queries returning
 * rows of text, lookups in a JSON report's data array, a cache-node table holding one row, the
 * JSON of a single-node list, and the length of a log's longest line. Each database helper opens
 * and closes its own connection, so no state is kept between calls.
 */
#include "support/e2e_data.h"

#include <sqlite3.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace halvo::e2e {

Rows QueryRows(const std::filesystem::path& database, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  // The open is read-write without create, so the database must already exist; a missing file is
  // recorded as a test failure and gives empty rows.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << database;
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  // A failed prepare is recorded but not fatal: statement stays null, the loop below is skipped
  // and the rows stay empty.
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      const auto* text = sqlite3_column_text(statement, column);
      // A NULL column comes back as a null pointer and is stored as empty text, so NULL and an
      // empty string cannot be told apart.
      row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

nlohmann::json Rules(const char* critical, const char* recommended, const char* install) {
  return {{"critical", critical}, {"recommended", recommended}, {"install", install}};
}

nlohmann::json EntryOf(const nlohmann::json& report, const std::string& identifier) {
  // A report without a data member is walked as an empty array, which ends in the null result
  // below.
  for (const auto& entry : report.value("data", nlohmann::json::array())) {
    if (entry.value("identifier", "") == identifier) return entry;
  }
  return nullptr;
}

void StoreCacheNodeList(const std::filesystem::path& database, const std::string& list) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // Deleting first keeps the table at one row, so a second call replaces the list instead of
  // adding a row.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS cache_nodes (cachenodelist text); DELETE FROM cache_nodes;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO cache_nodes VALUES (?)", -1, &insert, nullptr), SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite copy the text before the step, so the binding does not depend on
  // list staying alive.
  sqlite3_bind_text(insert, 1, list.c_str(), static_cast<int>(list.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

std::string OneCacheNodeList(const std::string& address, int nodeId, const std::string& publicKeyPin) {
  const nlohmann::json node = {{"dnsHostName", address}, {"nodeId", nodeId}, {"priority", 1}, {"publicKey", publicKeyPin}};
  return nlohmann::json{{"config", {{"cacheServers", nlohmann::json::array({node})}}}}.dump();
}

std::size_t LongestLine(std::string_view text) {
  std::size_t longest = 0;
  std::size_t lineStart = 0;
  // Each pass measures the line ending at the break, e.g. "ab\ncdef" finds the break at 2 (longest
  // 2) and moves lineStart to 3.
  for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', lineStart)) {
    longest = std::max(longest, at - lineStart);
    lineStart = at + 1;
  }
  // The text after the last break counts as a line: in "ab\ncdef" it is 7 - 3 = 4 long, so the
  // result is 4; a text ending in a break adds 0.
  return std::max(longest, text.size() - std::min(lineStart, text.size()));
}

}  // namespace halvo::e2e
