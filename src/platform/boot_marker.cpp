/*
 * Decides which caller is the first in the current boot by keeping the boot id in a marker file
 * under the run directory. The check and the write happen under an exclusive flock on a separate
 * lock file. The new id goes into a per-process temporary file, which is then renamed over the
 * marker.
 */
#include "platform/boot_marker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/logger/logger.h"
#include "platform/file_modes.h"

namespace halvo::platform {
namespace {

std::string ReadTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  auto value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
  return value;
}

bool WriteMarker(const std::filesystem::path& marker, std::string_view bootId) {
  // The process id in the temporary name keeps two processes from writing the same file, and the
  // rename swaps the whole marker in at once.
  const auto temp = marker.string() + ".tmp." + std::to_string(::getpid());
  const int fd = OpenCreating(temp, O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (fd < 0) return false;
  const std::string text = std::string(bootId) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temp.c_str(), marker.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path RunDirectory() {
  const char* value = std::getenv(kRunDirVariable);
  if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  return std::filesystem::path(kDefaultRunDir);
}

std::string CurrentBootId() { return ReadTrimmed(kBootIdFile); }

bool ClaimFirstRunAfterBoot(std::string_view markerName) {
  const auto bootId = CurrentBootId();
  // Without a boot id, no caller can claim the first run.
  if (bootId.empty()) {
    HALVO_LOG_ERROR("Cannot read the boot id from {}", kBootIdFile);
    return false;
  }
  return ClaimFirstRunAfterBoot(markerName, bootId);
}

bool ClaimFirstRunAfterBoot(std::string_view markerName, std::string_view bootId) {
  const auto folder = RunDirectory();
  const auto marker = folder / std::string(markerName);
  std::error_code ec;
  CreateFolders(folder, ec);
  const auto lockPath = marker.string() + ".lock";
  const int lock = OpenCreating(lockPath, O_RDWR | O_NOFOLLOW);
  if (lock < 0) {
    // Without the lock the answer can still be read; it just cannot be kept.
    const int code = errno;
    HALVO_LOG_SYSTEM_ERROR(error, code, "Cannot open the first-run marker lock {}", lockPath);
    return ReadTrimmed(marker) != bootId;
  }
  int rc;
  do {
    rc = ::flock(lock, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  // The marker is read under the lock, so a second caller sees the id the first one renamed in and
  // gets false.
  bool first = ReadTrimmed(marker) != bootId;
  // A failed write still returns true, and the marker stays stale, so the next caller of this boot
  // also gets true.
  if (first && !WriteMarker(marker, bootId)) {
    const int code = errno;
    HALVO_LOG_SYSTEM_ERROR(error, code, "Cannot write the first-run marker {}", marker.string());
  }
  ::close(lock);
  return first;
}

}  // namespace halvo::platform
