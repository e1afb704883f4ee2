#include "common/utility/db_utils.h"

#include <fmt/format.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <iterator>

#include "common/logger/logger.h"
#include "common/utility/string_utils.h"
#include "platform/file_modes.h"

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
  return std::filesystem::path(string_utils::WideToUtf8(path));
}

void OpenSqlite(soci::session& session, const std::filesystem::path& path) {
  // SQLite would create the file with the umask's mode, readable by everyone. An empty file is an
  // empty database to SQLite; an existing file or a failure here is left for SQLite to meet.
  const int fd = platform::OpenCreating(path, O_RDWR | O_EXCL, platform::kPrivateFileMode);
  if (fd >= 0) ::close(fd);
  // Quoted, so that blanks or '=' in the path are not read as connection options.
  session.open(*soci::factory_sqlite3(), "db=\"" + NarrowPath(path) + "\"");
}

}  // namespace halvo::db_utils
