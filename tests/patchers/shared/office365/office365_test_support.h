#pragma once
// What the updater's tests share: a clock whose minutes pass at once, with things that happen at
// chosen moments, and Click-to-Run registry texts.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "patchers/shared/office365/office365_wait_clock.h"

namespace halvo::test {

// The version an update installs, and the one installed before it.
inline constexpr const char* kTarget = "16.0.17928.20114";
inline constexpr const char* kOldVersion = "16.0.17328.20184";

// Virtual time starting at a fixed instant; a sleep moves it on at once and runs every event
// that falls due on the way, in time order.
class FakeWaitClock : public office365_patcher::IWaitClock {
 public:
  static constexpr std::int64_t kTicksPerSecond = 10'000'000;
  static constexpr std::int64_t kOrigin = 1'700'000'000 * kTicksPerSecond;

  std::int64_t Now() override { return now_; }
  void SleepSeconds(std::int64_t seconds) override {
    sleeps.push_back(seconds);
    Advance(seconds);
  }
  // Seconds since the origin.
  std::int64_t Elapsed() const { return (now_ - kOrigin) / kTicksPerSecond; }
  // Runs `event` once the clock reaches `seconds` after the origin.
  void At(std::int64_t seconds, std::function<void()> event) { events_.emplace(seconds, std::move(event)); }
  void Advance(std::int64_t seconds) {
    now_ += seconds * kTicksPerSecond;
    while (!events_.empty() && events_.begin()->first <= Elapsed()) {
      auto event = std::move(events_.begin()->second);
      events_.erase(events_.begin());
      event();
    }
  }

  std::vector<std::int64_t> sleeps;

 private:
  std::int64_t now_ = kOrigin;
  std::multimap<std::int64_t, std::function<void()>> events_;
};

// A Click-to-Run time text (milliseconds since 1601) for seconds since 1970, as a JSON string.
inline std::string C2RTime(std::int64_t seconds) {
  return "\"" + std::to_string((seconds + 11'644'473'600LL) * 1000) + "\"";
}

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

inline constexpr const char* kC2RConfiguration = "SOFTWARE\\Microsoft\\Office\\ClickToRun\\Configuration";
inline constexpr const char* kC2RUpdateStatus = "SOFTWARE\\Microsoft\\Office\\ClickToRun\\UpdateStatus";
inline constexpr const char* kC2RUpdates = "SOFTWARE\\Microsoft\\Office\\ClickToRun\\Updates";
inline constexpr const char* kC2RInventory = "SOFTWARE\\Microsoft\\Office\\ClickToRun\\Inventory\\Office\\16.0";
inline constexpr const char* kOfficePolicy = "SOFTWARE\\Policies\\Microsoft\\Office\\16.0\\Common\\OfficeUpdate";

}  // namespace halvo::test
