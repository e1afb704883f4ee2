// The waits that follow an update request: the update's start, its seven steps and the extra
// Click-to-Run processes that do the work.
#include <limits>

#include "common/logger/logger.h"
#include "patchers/shared/office365/office365_patcher.h"

namespace halvo {
namespace {

using namespace office365_patcher;
using office365_registry::kTicksPerSecond;

// True when `seconds` or more have passed from `from` to `now` (instants in 100-ns units).
bool HasElapsed(std::int64_t from, std::int64_t now, std::int64_t seconds) {
  // A timeout of zero or less counts as passed, so such a wait returns at its first check.
  if (seconds <= 0) return true;
  // A timeout whose tick count would overflow int64 never counts as passed. For scale, 60 seconds
  // is 600000000 ticks.
  if (seconds > std::numeric_limits<std::int64_t>::max() / kTicksPerSecond) return false;
  return now - from >= seconds * kTicksPerSecond;
}

// Detection and download are polled at the early interval, every later step at the late one.
std::int64_t StepPollSeconds(UpdateStatus step) {
  return step == UpdateStatus::UpdateDetectionStartTime || step == UpdateStatus::UpdateDownloadStartTime
             ? kEarlyStepPollSeconds
             : kLateStepPollSeconds;
}

}  // namespace

namespace office365_patcher {

// The step is read once before any timeout check, so a step already at or past reference is
// reported as reached even with a zero timeout. On timeout the result carries the last time read.
UpdateStatusTimeResult WaitForUpdateStatusTime(std::int64_t timeoutSeconds, std::int64_t reference,
                                               std::int64_t intervalSeconds, const UpdateStatusReader& reader,
                                               UpdateStatus step, IWaitClock& clock) {
  const auto noted = clock.Now();
  auto time = reader(step);
  while (time < reference) {
    if (HasElapsed(noted, clock.Now(), timeoutSeconds)) return {false, time};
    HALVO_LOG_INFO(kWaitingFor, UpdateStatusToString(step));
    clock.SleepSeconds(intervalSeconds);
    time = reader(step);
  }
  return {true, time};
}

}  // namespace office365_patcher

std::int64_t Office365Patcher::ReadUpdateStatusTime(UpdateStatus status) {
  return registry_->GetUpdateStatusTime(UpdateStatusToWideString(status));
}

// start is the caller's instant, so time spent before this call counts against kStartLimitSeconds.
// The wait ends once the detection run time moves strictly past previousRunTime.
bool Office365Patcher::WaitForUpdateStart(std::int64_t start, std::int64_t previousRunTime) {
  auto current = registry_->GetUpdateDetectionLastRunTime();
  while (current <= previousRunTime) {
    if (HasElapsed(start, clock_->Now(), kStartLimitSeconds)) {
      HALVO_LOG_ERROR(kStartTimeout);
      return false;
    }
    clock_->SleepSeconds(kStartPollSeconds);
    current = registry_->GetUpdateDetectionLastRunTime();
  }
  return true;
}

// Steps run in kUpdateStatusNames order. Each step's time must reach the time of the last step
// found, starting from the detection run time.
UpdateStepsResult Office365Patcher::WaitForUpdateSteps() {
  auto reference = registry_->GetUpdateDetectionLastRunTime();
  bool missing = false;
  auto lastUpdated = UpdateStatus::UpdateDetectionStartTime;
  const UpdateStatusReader reader = [this](UpdateStatus status) { return ReadUpdateStatusTime(status); };
  for (const auto& [step, name] : kUpdateStatusNames) {
    std::int64_t time = 0;
    if (!missing) {
      const auto result = WaitForUpdateStatusTime(kStepLimitSeconds, reference, StepPollSeconds(step), reader, step,
                                                  *clock_);
      if (!result.reached) {
        HALVO_LOG_WARN(kStepNotUpdated, name, UpdateTimeToText(result.time));
        missing = true;
        continue;
      }
      time = result.time;
    } else {
      // Once a step was missed, later steps are looked at once each: one found updated
      // means the update went on, and the waits resume after it.
      time = registry_->GetUpdateStatusTime(UpdateStatusToWideString(step));
      if (time < reference) {
        HALVO_LOG_WARN(kStepNotUpdated, name, UpdateTimeToText(time));
        continue;
      }
      missing = false;
    }
    // The next step must be no earlier than this one, so the steps are ordered in time.
    reference = time;
    lastUpdated = step;
    HALVO_LOG_INFO(kStepUpdated, name, UpdateTimeToText(time));
  }
  // Success means the final step in the table was reached, whether by waiting or by the single
  // look. Otherwise the result names the last step that was seen.
  if (!missing) return {UpdateStatus::UpdateDetectionStartTime, true};
  return {lastUpdated, false};
}

// When completed, this waits for the worker processes to end and returns true even on timeout.
// Otherwise it waits for kQuietPeriodSeconds with no worker seen, and returns false only if the
// overall timeout from start passes.
bool Office365Patcher::WaitForClickToRunProcesses(std::int64_t start, std::int64_t timeoutSeconds, bool completed) {
  // One Click-to-Run process is the service itself; the update's work runs in the others.
  constexpr std::size_t kWorking = 2;
  // called bounds this call's own waiting by kProcessLimitSeconds, while start bounds the whole
  // operation by timeoutSeconds.
  const auto called = clock_->Now();
  if (completed) {
    auto processes = FindClickToRunProcesses();
    while (processes.size() >= kWorking) {
      const auto now = clock_->Now();
      if (HasElapsed(start, now, timeoutSeconds) || HasElapsed(called, now, kProcessLimitSeconds)) {
        HALVO_LOG_WARN(kProcessesTimeout);
        return true;
      }
      HALVO_LOG_INFO(kProcessRunning);
      clock_->SleepSeconds(kProcessPollSeconds);
      processes = FindClickToRunProcesses();
    }
    return true;
  }

  auto quietSince = called;
  for (;;) {
    const auto now = clock_->Now();
    if (HasElapsed(quietSince, now, kQuietPeriodSeconds) || HasElapsed(start, now, timeoutSeconds)) break;
    clock_->SleepSeconds(kQuietPollSeconds);
    if (FindClickToRunProcesses().size() >= kWorking) {
      HALVO_LOG_INFO(kProcessRunning);
      // Any sighting of a worker restarts the quiet period, so two sightings 1 second apart keep
      // it from ending.
      quietSince = clock_->Now();
    }
  }
  // Rechecked after the loop: if both limits passed together, the overall timeout wins and the
  // call fails.
  if (HasElapsed(start, clock_->Now(), timeoutSeconds)) {
    HALVO_LOG_ERROR(kProcessesTimeoutAborting);
    registry_->LogState();
    return false;
  }
  return true;
}

}  // namespace halvo
