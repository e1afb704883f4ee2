#pragma once
// The library's status codes with their fixed texts, and its scope guard.
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace cachenode {

// Status codes that the library itself sets; the table in status.cpp holds every code.
inline constexpr int kStatusOk = 0;
inline constexpr int kStatusNoAddresses = -11;
inline constexpr int kStatusNoValidListener = -12;
inline constexpr int kStatusIncorrectSha256 = -16;
inline constexpr int kStatusShaStillDifferent = -17;
inline constexpr int kStatusCurlInitFailed = -19;
inline constexpr int kStatusCurlPerformFailed = -20;
inline constexpr int kStatusCantOpenFile = -23;
inline constexpr int kStatusErrorCreatingFile = -30;
inline constexpr int kStatusInternalError = -35;
inline constexpr int kStatusBadUrl = -36;

// A copy of the text of a status code; an unknown code logs "Internal Error" and gives
// "Internal error".
std::string StatusText(int code);

// Runs the stored callable when the scope is left, whichever way.
class Finally {
 public:
  explicit Finally(std::function<void()> action) : action_(std::move(action)) {
    if (!action_) throw std::invalid_argument("Finally needs a callable");
  }
  virtual ~Finally() {
    try {
      action_();
    } catch (...) {
      // A clean-up step must never turn into a second failure on the way out.
    }
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace cachenode
