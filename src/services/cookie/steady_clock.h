#pragma once
// The monotonic clock the cookie service times its cached cookie with; tests replace it.
#include <chrono>
#include <cstdint>

namespace halvo {

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  // Nanoseconds of the platform's monotonic clock.
  virtual std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace halvo
