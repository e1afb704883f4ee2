/*
 * Holds a cross-process named lock from construction to destruction. Lock obtains it by name and
 * waits up to kWpmDbMutexWait; Unlock releases it.
 */
#include "common/utility/wpm_db_mutex.h"

#include <stdexcept>
#include <string>

#include "common/logger/logger.h"
#include "platform/named_lock.h"

namespace halvo::wpm_db_mutex {

WpmDbMutex::WpmDbMutex() { Lock(); }

WpmDbMutex::~WpmDbMutex() { Unlock(); }

void WpmDbMutex::Lock() {
  auto created = platform::NamedLock::Create(std::wstring_view(kWpmDbMutexName));
  if (!created) {
    throw std::runtime_error("Failed create WPM DB mutex. GetLastError: " + std::to_string(created.error()));
  }
  handle_ = std::make_unique<platform::NamedLock>(std::move(*created));
  // A lock left by an owner that died is free again, which covers an abandoned mutex.
  if (handle_->LockFor(kWpmDbMutexWait) != platform::LockWait::Acquired) {
    // Drops the lock object before throwing, so it is not kept while unheld.
    handle_.reset();
    throw std::runtime_error("Failed to lock WPM DB mutex");
  }
}

void WpmDbMutex::Unlock() noexcept {
  // With no handle there is nothing to release, and after the reset below a second call does
  // nothing.
  if (!handle_) return;
  if (const int error = handle_->Unlock(); error != 0) {
    HALVO_LOG_ERROR("Failed to release WPM DB mutex. GetLastError: {}", error);
  }
  handle_.reset();
}

}  // namespace halvo::wpm_db_mutex
