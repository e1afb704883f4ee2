#include "common/utility/db_utils.h"

#include <fmt/format.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <utf8.h>

#include <iterator>

#include "common/logger/logger.h"

namespace halvo::db_utils {

void ConfigureSession(soci::session& session) {
  session << "PRAGMA foreign_keys = ON;";
  session << fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs);
  session << "PRAGMA optimize;";
  int timeout = 0;
  session << "PRAGMA busy_timeout;", soci::into(timeout);
  if (timeout != kBusyTimeoutMs) HALVO_LOG_WARN("Failed setting PRAGMA busy_timeout: {}", timeout);
}

void SetBusyTimeout(soci::session& session) { session << fmt::format("PRAGMA busy_timeout = {};", kBusyTimeoutMs); }

std::string NarrowPath(const std::filesystem::path& path) {
  // std::filesystem keeps native (UTF-8) bytes on Linux; no code page is involved.
  return path.string();
}

std::filesystem::path WidePath(const std::wstring& path) {
  std::string narrow;
  try {
    utf8::utf32to8(path.begin(), path.end(), std::back_inserter(narrow));
  } catch (const utf8::exception&) {
    narrow.clear();
    for (wchar_t c : path) narrow.push_back(c >= 0 && c < 0x80 ? static_cast<char>(c) : '?');
  }
  return std::filesystem::path(narrow);
}

void OpenSqlite(soci::session& session, const std::filesystem::path& path) {
  // Quoted, so that blanks or '=' in the path are not read as connection options.
  session.open(*soci::factory_sqlite3(), "db=\"" + NarrowPath(path) + "\"");
}

}  // namespace halvo::db_utils
