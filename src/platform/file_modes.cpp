#include "platform/file_modes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace halvo::platform {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

bool IsFolder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

void FixCreationMask() { ::umask(kCreationMask); }

bool CreateFolder(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  if (::mkdir(folder.c_str(), kFolderMode) != 0) {
    error = LastError();
    return false;
  }
  // mkdir applies the umask; the mode must not depend on it.
  if (::chmod(folder.c_str(), kFolderMode) != 0) error = LastError();
  return !error;
}

bool CreateFolders(const std::filesystem::path& folder, std::error_code& error) {
  error.clear();
  if (folder.empty()) {
    error = std::make_error_code(std::errc::invalid_argument);
    return false;
  }
  if (IsFolder(folder)) return true;
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !CreateFolders(parent, error)) return false;
  if (CreateFolder(folder, error)) return true;
  // Someone else made it meanwhile: as good as made here.
  if (error == std::errc::file_exists && IsFolder(folder)) {
    error.clear();
    return true;
  }
  return false;
}

int OpenCreating(const std::filesystem::path& path, int flags, mode_t mode) {
  flags |= O_CREAT | O_CLOEXEC;
  // Knowing whether this call made the file needs O_EXCL; without it, try that first.
  int fd = ::open(path.c_str(), flags | O_EXCL, mode);
  const bool created = fd >= 0;
  if (fd < 0 && errno == EEXIST && (flags & O_EXCL) == 0) fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return -1;
  if (created && ::fchmod(fd, mode) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = code;
    return -1;
  }
  return fd;
}

}  // namespace halvo::platform
