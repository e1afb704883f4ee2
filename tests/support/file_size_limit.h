#pragma once
// Caps the size of every file this process writes (RLIMIT_FSIZE) for one scope, with SIGXFSZ
// ignored as the program ignores it: a write past the cap fails with EFBIG, as on a full disk.
// The cap holds for the test's own log as well, so it must sit well above the log's size.
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>

#include "platform/signals.h"

namespace halvo::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uintmax_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
    ::sigaction(SIGXFSZ, nullptr, &savedAction_);
    platform::IgnoreFileSizeSignal();
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
      const int error = errno;
      ::sigaction(SIGXFSZ, &savedAction_, nullptr);
      throw std::system_error(error, std::generic_category(), "setrlimit");
    }
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction savedAction_ {};
};

}  // namespace halvo::test
