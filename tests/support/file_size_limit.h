#pragma once
// Lowers this process's file-size limit (RLIMIT_FSIZE) for a scope, with SIGXFSZ ignored so that a
// write past the limit fails with EFBIG, as on a full disk, instead of ending the test. Both are
// put back when the scope ends.
#include <signal.h>
#include <sys/resource.h>

namespace halvo::test {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    active_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    if (!active_) return;
    savedSignal_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    if (!active_) ::signal(SIGXFSZ, savedSignal_);
  }
  ~ScopedFileSizeLimit() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedSignal_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  // False when the limit could not be lowered (the test cannot show what it means to).
  bool Active() const { return active_; }

 private:
  struct rlimit saved_ {};
  sighandler_t savedSignal_ = SIG_DFL;
  bool active_ = false;
};

}  // namespace halvo::test
