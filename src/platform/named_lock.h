#pragma once
// Machine-wide named mutexes on Linux: a named object "Global\name" is the lock file
// <lock folder>/name.lock held with flock. The lock folder is HALVO_LOCK_DIR when set,
// else /run/lock/halvo. A missing file means the object does not exist; a lock that
// can be taken means the object is released (an owner that died releases it too).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/utility/expected.h"

namespace halvo::platform {

inline constexpr const char* kLockDirVariable = "HALVO_LOCK_DIR";
inline constexpr const char* kDefaultLockDir = "/run/lock/halvo";
// How often a timed wait tries the lock again.
inline constexpr std::chrono::milliseconds kNamedLockPollInterval{50};

// The folder of the lock files (read from the environment on every call).
std::filesystem::path LockDirectory();
// The lock file of a named object. A "Global\" or "Local\" prefix is dropped and any
// other path separator becomes '_', so a name can never leave the lock folder.
std::filesystem::path LockFilePath(std::string_view name);
std::filesystem::path LockFilePath(std::wstring_view name);

enum class LockWait { Acquired, TimedOut, Cancelled, Failed };

// Takes a flock on the open file fd (LOCK_EX or LOCK_SH), trying again every
// kNamedLockPollInterval until the deadline, so that a holder that is stopped or stuck holds the
// caller up no longer; tried once even when the deadline has passed. A readable cancelFd (an
// eventfd or pipe; -1 for none) ends the wait with Cancelled. Failed (errno tells why) when the
// lock cannot be had for a reason other than another holder.
LockWait FlockBy(int fd, int operation, std::chrono::steady_clock::time_point deadline, int cancelFd = -1);

// One handle on a named object. Two handles, even in one process, exclude each other.
class NamedLock {
 public:
  // Creates the object, or opens it when it exists. The error is the errno value.
  static tl::expected<NamedLock, int> Create(std::string_view name);
  static tl::expected<NamedLock, int> Create(std::wstring_view name);
  // Opens an existing object; ENOENT when it does not exist.
  static tl::expected<NamedLock, int> Open(std::string_view name);
  static tl::expected<NamedLock, int> Open(std::wstring_view name);
  static bool Exists(std::string_view name);
  static bool Exists(std::wstring_view name);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  // Releases the lock when held and closes the file.
  ~NamedLock();

  // Takes the lock when it is free; true when held afterwards.
  bool TryLock();
  // Waits up to the time-out, polling every kNamedLockPollInterval. A readable cancelFd
  // (an eventfd or pipe; -1 for none) ends the wait with Cancelled.
  LockWait LockFor(std::chrono::milliseconds timeout, int cancelFd = -1);
  // Gives the lock back; 0 on success, else the errno value.
  int Unlock();
  bool IsHeld() const { return held_; }
  const std::filesystem::path& Path() const { return path_; }

 private:
  NamedLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static tl::expected<NamedLock, int> OpenFile(const std::filesystem::path& path, bool create);
  void CloseFile() noexcept;

  int fd_ = -1;
  bool held_ = false;
  std::filesystem::path path_;
};

}  // namespace halvo::platform
