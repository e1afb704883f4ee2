// The agent's mutex is a flock'ed lock file (platform/named_lock); the cancel event is an
// eventfd that the lock wait polls.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/logger/logger.h"
#include "common/monitoring/parent_watchdog.h"
#include "platform/named_lock.h"

namespace halvo {
namespace {

// The lock wait is cancelled through the eventfd; this only bounds one polling round.
constexpr std::chrono::hours kWaitRound{24};

void AgentGone() {
  HALVO_LOG_ERROR("Agent has gone offline");
  agentAlive.exchange(false);
}

}  // namespace

AgentWatchDog::AgentWatchDog(std::string mutexName) : mutexName_(std::move(mutexName)) {
  cancelEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelEvent_ < 0) HALVO_LOG_ERROR("CreateEvent Cancel error: {}", errno);
}

AgentWatchDog::~AgentWatchDog() {
  if (cancelEvent_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(cancelEvent_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (cancelEvent_ >= 0) ::close(cancelEvent_);
}

void AgentWatchDog::Start() { thread_ = std::thread([this] { Watch(); }); }

void AgentWatchDog::Watch() {
  if (cancelEvent_ < 0) {
    HALVO_LOG_ERROR("Watchdog not initialized. Cancel Event doesn't exist");
    return;
  }
  auto mutex = platform::NamedLock::Open(mutexName_);
  if (!mutex) {
    if (mutex.error() == ENOENT) {
      AgentGone();
    } else {
      HALVO_LOG_ERROR("Watchdog not initialized. Couldn't open the Mutex. Error: {}", mutex.error());
    }
    return;
  }
  HALVO_LOG_INFO("Watchdog Initialized");
  while (true) {
    switch (mutex->LockFor(kWaitRound, cancelEvent_)) {
      case platform::LockWait::Cancelled:
        HALVO_LOG_INFO("Watchdog was stopped");
        return;
      case platform::LockWait::Acquired:
        // Free means the agent released it or died holding it; either way it is gone.
        mutex->Unlock();
        AgentGone();
        return;
      case platform::LockWait::Failed:
        HALVO_LOG_ERROR("Watchdog wait failed. Error: {}", errno);
        return;
      case platform::LockWait::TimedOut:
        break;
    }
  }
}

}  // namespace halvo
