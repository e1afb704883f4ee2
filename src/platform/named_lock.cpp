/*
 * Maps a name to a lock file in the lock folder and wraps an open descriptor on it whose flock is
 * the mutex. Create and Open both go through OpenFile, which makes the folder only when creating.
 * TryLock and LockFor take the lock through FlockBy, which polls a non-blocking flock; Unlock or
 * closing the descriptor gives it back. held_ records whether this handle owns the lock, and moves
 * carry it along with the descriptor.
 */
#include "platform/named_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/utility/string_utils.h"
#include "platform/file_modes.h"

namespace halvo::platform {

std::filesystem::path LockDirectory() {
  const char* value = std::getenv(kLockDirVariable);
  // An empty variable counts as unset.
  if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  return std::filesystem::path(kDefaultLockDir);
}

std::filesystem::path LockFilePath(std::string_view name) {
  // Only the first matching prefix is removed: "Global\a/b" becomes "a_b.lock".
  for (std::string_view prefix : {"Global\\", "Local\\"}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string file(name);
  for (auto& c : file) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  // A name that is empty or would name a folder gets a leading '_': "" gives "_.lock" and ".."
  // gives "_...lock".
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return LockDirectory() / (file + ".lock");
}

std::filesystem::path LockFilePath(std::wstring_view name) {
  return LockFilePath(std::string_view(string_utils::WideToUtf8(name)));
}

tl::expected<NamedLock, int> NamedLock::OpenFile(const std::filesystem::path& path, bool create) {
  if (create) {
    std::error_code ec;
    // Only Create makes the folder; Open on a missing folder fails at open with ENOENT.
    if (!CreateFolders(path.parent_path(), ec)) return tl::make_unexpected(ec.value());
  }
  const auto open = [&](int access) {
    // O_NOFOLLOW makes the open fail instead of following a symbolic link placed at the lock path.
    return create ? OpenCreating(path, access | O_NOFOLLOW, kFileMode)
                  : ::open(path.c_str(), access | O_CLOEXEC | O_NOFOLLOW);
  };
  int fd = open(O_RDWR);
  // flock does not need write access, so a lock file made by another account still works.
  if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = open(O_RDONLY);
  // errno still holds the failure of the last open attempted.
  if (fd < 0) return tl::make_unexpected(errno);
  return NamedLock(fd, path);
}

tl::expected<NamedLock, int> NamedLock::Create(std::string_view name) { return OpenFile(LockFilePath(name), true); }
tl::expected<NamedLock, int> NamedLock::Create(std::wstring_view name) { return OpenFile(LockFilePath(name), true); }
tl::expected<NamedLock, int> NamedLock::Open(std::string_view name) { return OpenFile(LockFilePath(name), false); }
tl::expected<NamedLock, int> NamedLock::Open(std::wstring_view name) { return OpenFile(LockFilePath(name), false); }

bool NamedLock::Exists(std::string_view name) {
  std::error_code ec;
  return std::filesystem::exists(LockFilePath(name), ec);
}
bool NamedLock::Exists(std::wstring_view name) {
  std::error_code ec;
  return std::filesystem::exists(LockFilePath(name), ec);
}

NamedLock::NamedLock(NamedLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)), path_(std::move(other.path_)) {}

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    // This handle's own descriptor is closed first, dropping any lock it held, before it takes
    // over the other's.
    CloseFile();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

NamedLock::~NamedLock() { CloseFile(); }

void NamedLock::CloseFile() noexcept {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
  fd_ = -1;
  held_ = false;
}

bool NamedLock::TryLock() {
  // A deadline of time_point::min() has always passed, so FlockBy tries once and returns TimedOut
  // when someone else holds the lock.
  if (held_) return true;
  if (fd_ < 0) return false;
  held_ = FlockBy(fd_, LOCK_EX, std::chrono::steady_clock::time_point::min()) == LockWait::Acquired;
  return held_;
}

LockWait FlockBy(int fd, int operation, std::chrono::steady_clock::time_point deadline, int cancelFd) {
  while (true) {
    int rc;
    do {
      rc = ::flock(fd, operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return LockWait::Acquired;
    // EWOULDBLOCK means another holder; any other errno, such as EBADF, ends the wait as Failed
    // with errno as flock left it.
    if (errno != EWOULDBLOCK) return LockWait::Failed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return LockWait::TimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The time left, capped at kNamedLockPollInterval and never under 1 ms: 120 ms left waits 50
    // ms, and 0.4 ms left truncates to 0 and is raised to 1 ms.
    const auto pause = std::max(std::chrono::milliseconds(1), std::min(left, kNamedLockPollInterval));
    if (cancelFd >= 0) {
      pollfd p{cancelFd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(pause.count()));
      // Only a readable cancelFd ends the wait; a poll timeout or error falls through to try the
      // lock again.
      if (ready > 0) return LockWait::Cancelled;
    } else {
      ::usleep(static_cast<useconds_t>(pause.count()) * 1000);
    }
  }
}

LockWait NamedLock::LockFor(std::chrono::milliseconds timeout, int cancelFd) {
  if (held_) return LockWait::Acquired;
  if (fd_ < 0) return LockWait::Failed;
  const auto outcome = FlockBy(fd_, LOCK_EX, std::chrono::steady_clock::now() + timeout, cancelFd);
  // A timed-out, cancelled or failed wait leaves the handle not holding.
  held_ = outcome == LockWait::Acquired;
  return outcome;
}

int NamedLock::Unlock() {
  if (!held_) return EPERM;  // like ReleaseMutex by a thread that does not own it
  // Cleared before LOCK_UN, so even a failing unlock leaves the handle not owning the lock.
  held_ = false;
  if (::flock(fd_, LOCK_UN) != 0) return errno;
  return 0;
}

}  // namespace halvo::platform
