#pragma once
// Helpers shared by the SQLite sessions of the program's databases. SOCI stays inside
// the .cpp files; callers that hold a session include <soci/soci.h> themselves.
#include <filesystem>
#include <string>

namespace soci {
class session;
}

namespace halvo::db_utils {

// How long a statement waits for another connection's lock before it fails as busy.
inline constexpr int kBusyTimeoutMs = 5000;

// Set-up of a session that creates or migrates a database: foreign keys on, the busy
// time-out, "PRAGMA optimize;", and a warning when the time-out does not read back.
// SOCI exceptions reach the caller.
void ConfigureSession(soci::session& session);

// Only the busy time-out, for sessions that read or write a database another process
// may hold locked. SOCI exceptions reach the caller.
void SetBusyTimeout(soci::session& session);

// The narrow (UTF-8) form of a path, as SQLite takes it.
std::string NarrowPath(const std::filesystem::path& path);

// A wide path text as a filesystem path, converted losslessly through UTF-8 (the
// library's own wide conversion depends on the C locale and fails on non-ASCII names).
std::filesystem::path WidePath(const std::wstring& path);

// Opens the session on the SQLite file at the path. A missing file is created first, readable
// and writable by the program's account only (SQLite gives its journal and WAL files the mode
// of the database); it is created when its folder exists. Throws what SOCI throws.
void OpenSqlite(soci::session& session, const std::filesystem::path& path);

}  // namespace halvo::db_utils
