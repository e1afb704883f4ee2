/*
 * Reaps the child processes handed to ReapWhenDone on one detached background thread, so they do
 * not stay zombies. Callers add a pid under the mutex and bump an eventfd. The thread waits on
 * that eventfd plus one pidfd per child, which turns readable when the child exits. It falls back
 * to a timed poll for children without a pidfd, or when the eventfd could not be made.
 */
#include "platform/child_reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo::platform {
namespace {

struct Child {
  pid_t pid;
  int pidfd;  // -1 without pidfd support
};

class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Lives as long as the program: the thread may still be waiting when main returns.
    std::thread([this] { Run(); }).detach();
  }

  void Add(pid_t pid) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    {
      std::lock_guard lock(mutex_);
      children_.push_back({pid, pidfd >= 0 ? pidfd : -1});
    }
    const std::uint64_t one = 1;
    // Wakes the thread's poll so the new pidfd joins the next wait.
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  // Reaps whatever has ended; keeps the rest.
  void Collect() {
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [](const Child& child) {
      int status = 0;
      pid_t done;
      do {
        // With WNOHANG, a running child gives 0 and is kept for the next pass.
        done = ::waitpid(child.pid, &status, WNOHANG);
      } while (done < 0 && errno == EINTR);
      // Reaped now, or no longer ours to reap (ECHILD).
      if (done == 0) return false;
      if (child.pidfd >= 0) ::close(child.pidfd);
      return true;
    });
  }

  void Run() {
    std::vector<pollfd> items;
    for (;;) {
      Collect();
      bool polling = false;
      items.clear();
      if (wake_ >= 0) items.push_back({wake_, POLLIN, 0});
      {
        std::lock_guard lock(mutex_);
        for (const auto& child : children_) {
          if (child.pidfd >= 0) {
            items.push_back({child.pidfd, POLLIN, 0});
          } else {
            polling = true;
          }
        }
      }
      // The wait is unlimited only when the eventfd works and every child has a pidfd; otherwise
      // kReaperPollInterval bounds it, so children without a pidfd are still checked.
      const int timeout = polling || wake_ < 0 ? static_cast<int>(kReaperPollInterval.count()) : -1;
      if (::poll(items.data(), items.size(), timeout) > 0 && wake_ >= 0 && (items[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
    }
  }

  int wake_;
  std::mutex mutex_;
  std::vector<Child> children_;
};

}  // namespace

void ReapWhenDone(pid_t pid) {
  // Created once, on first use, as a function-local static (thread-safe initialization), and never
  // deleted, so the detached thread never touches a destroyed object.
  static auto* reaper = new Reaper();
  reaper->Add(pid);
}

}  // namespace halvo::platform
