// The least a policy import can do, as the floor the real import is measured against: read the
// file, check that it is JSON with a parse that builds no tree, store its text as one SQLite row.
//   halvo_scan_floor <policy file> <database file>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <policy file> <database file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) return 1;
  // Validation only: a parse that keeps nothing of the document.
  if (!nlohmann::json::accept(text)) return 1;

  sqlite3* db = nullptr;
  if (sqlite3_open(argv[2], &db) != SQLITE_OK) return 1;
  sqlite3_stmt* insert = nullptr;
  const bool stored =
      sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS POLICY (policy_json TEXT)", nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "INSERT INTO POLICY (policy_json) VALUES (?)", -1, &insert, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_step(insert) == SQLITE_DONE;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return stored ? 0 : 1;
}
