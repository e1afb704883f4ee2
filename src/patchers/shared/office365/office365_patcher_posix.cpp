// The platform side of the updater: the wall clock and sleeps of its waits, and finding the
// client when file names differ in letter case (Windows does not tell them apart, Linux does).
#include <chrono>
#include <system_error>
#include <thread>

#include "common/utility/process_executer.h"
#include "patchers/shared/office365/office365_patcher.h"

namespace halvo::office365_patcher {
namespace {

class SystemWaitClock : public IWaitClock {
 public:
  std::int64_t Now() override {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void SleepSeconds(std::int64_t seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
};

}  // namespace

std::shared_ptr<IWaitClock> MakeSystemWaitClock() { return std::make_shared<SystemWaitClock>(); }

std::filesystem::path FindPathIgnoringCase(const std::filesystem::path& folder,
                                           const std::vector<std::string_view>& components) {
  std::filesystem::path current = folder;
  std::error_code error;
  for (const auto component : components) {
    auto exact = current / component;
    if (std::filesystem::exists(exact, error)) {
      current = std::move(exact);
      continue;
    }
    const auto wanted = process_executer::LowerAscii(std::string(component));
    std::filesystem::path found;
    std::filesystem::directory_iterator entries(current, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
      if (process_executer::LowerAscii(entries->path().filename().string()) == wanted) {
        found = entries->path();
        break;
      }
    }
    if (found.empty()) return {};
    current = std::move(found);
  }
  return current;
}

}  // namespace halvo::office365_patcher
