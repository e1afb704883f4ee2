#pragma once
// Serialises writes to the KeltoWPM database across processes and sessions.
#include <chrono>
#include <memory>

namespace halvo::platform {
class NamedLock;
}

namespace halvo::wpm_db_mutex {

inline constexpr const wchar_t* kWpmDbMutexName = L"Global\\keltormm_patching";
inline constexpr std::chrono::milliseconds kWpmDbMutexWait{5000};

// Held from construction to destruction. The constructor throws std::runtime_error
// when the mutex cannot be made ("Failed create WPM DB mutex. GetLastError: <n>") or is
// not obtained in time ("Failed to lock WPM DB mutex").
class WpmDbMutex {
 public:
  WpmDbMutex();
  ~WpmDbMutex();
  WpmDbMutex(const WpmDbMutex&) = delete;
  WpmDbMutex& operator=(const WpmDbMutex&) = delete;

 private:
  void Lock();
  void Unlock() noexcept;

  std::unique_ptr<platform::NamedLock> handle_;
};

}  // namespace halvo::wpm_db_mutex
