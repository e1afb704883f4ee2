#pragma once
// The wall clock and the sleeps of the Office 365 update waits, behind one seam so that a test can
// let minutes pass in milliseconds while the program waits for real.
#include <cstdint>
#include <memory>

namespace halvo::office365_patcher {

// Instants are 100-nanosecond units since 1970-01-01 UTC on the wall clock.
class IWaitClock {
 public:
  virtual ~IWaitClock() = default;
  virtual std::int64_t Now() = 0;
  virtual void SleepSeconds(std::int64_t seconds) = 0;
};

std::shared_ptr<IWaitClock> MakeSystemWaitClock();

}  // namespace halvo::office365_patcher
