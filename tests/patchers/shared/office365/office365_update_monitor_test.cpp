#include <chrono>

#include <gtest/gtest.h>

#include "patchers/shared/office365/office365_patcher.h"
#include "patchers/shared/office365/office365_patcher_fixture.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using test::C2RProcess;
using test::C2RTime;
using test::FakeProcessExecuter;
using test::FakeWaitClock;
using test::LogCapture;
using test::Office365PatcherFixture;
using test::kC2RUpdateStatus;
using test::kC2RUpdates;
using test::kNewRun;
using test::kPreviousRun;

class Office365MonitorTest : public Office365PatcherFixture {
 protected:
  std::int64_t Start() const { return clock->Now(); }
  void SetStep(int step, std::int64_t seconds) {
    SetC2R(kC2RUpdateStatus, UpdateStatusToString(static_cast<UpdateStatus>(step)).c_str(), C2RTime(seconds));
  }
};

TEST_F(Office365MonitorTest, UpdateStartWaitsForALaterDetectionRun) {
  struct Row {
    const char* why;
    std::optional<std::int64_t> newRunAt;  // seconds after the start; nothing: never
    std::int64_t runTime;
    bool started;
    std::int64_t elapsed;
    std::size_t sleeps;
  };
  const Row rows[] = {
      {"already newer at the first read", 0, kNewRun, true, 0, 0},
      {"newer after a minute", 45, kNewRun, true, 60, 2},
      {"never changes", std::nullopt, kNewRun, false, 300, 10},
      {"the same run time does not count", 10, kPreviousRun, false, 300, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Office365PatcherFixture::clock = std::make_shared<FakeWaitClock>();
    Office365Patcher waiter(settings, systemInfo, executer, Office365PatcherFixture::clock);
    SetC2R(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(kPreviousRun));
    if (row.newRunAt == 0) SetC2R(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(row.runTime));
    if (row.newRunAt > 0) {
      Office365PatcherFixture::clock->At(*row.newRunAt, [&] {
        SetC2R(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(row.runTime));
      });
    }
    LogCapture log;
    EXPECT_EQ(waiter.WaitForUpdateStart(Office365PatcherFixture::clock->Now(), kPreviousRun), row.started);
    EXPECT_EQ(Office365PatcherFixture::clock->Elapsed(), row.elapsed);
    EXPECT_EQ(Office365PatcherFixture::clock->sleeps, std::vector<std::int64_t>(row.sleeps, 30));
    EXPECT_EQ(log.Count("Timeout while waiting for the update to start, aborting."), row.started ? 0 : 1);
  }
}

TEST_F(Office365MonitorTest, OneStepPollGivesUpAtTheFirstReadAtOrAfterTheTimeOut) {
  std::vector<std::int64_t> reads;
  const office365_patcher::UpdateStatusReader reader = [&](UpdateStatus) {
    reads.push_back(clock->Elapsed());
    return clock->Elapsed() >= 500 ? kNewRun : kNewRun - 1;
  };
  LogCapture log;
  auto result = office365_patcher::WaitForUpdateStatusTime(300, kNewRun, 30, reader,
                                                           UpdateStatus::UpdateDownloadStartTime, *clock);
  EXPECT_FALSE(result.reached);
  EXPECT_EQ(result.time, kNewRun - 1);
  EXPECT_EQ(reads, (std::vector<std::int64_t>{0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300}));
  EXPECT_EQ(log.Count("Waiting for 'UpdateDownloadStartTime'"), 10);

  // A time equal to the reference counts as reached, at once and without a line.
  LogCapture quiet;
  result = office365_patcher::WaitForUpdateStatusTime(300, kNewRun - 1, 60, reader,
                                                      UpdateStatus::UpdateApplyEndTime, *clock);
  EXPECT_TRUE(result.reached);
  EXPECT_EQ(quiet.Count("Waiting for"), 0);
}

TEST_F(Office365MonitorTest, StepsFollowOneAnotherFromTheDetectionRun) {
  struct Row {
    const char* why;
    std::vector<std::optional<std::int64_t>> steps;  // each step's time; nothing: never written
    bool completed;
    UpdateStatus lastUpdated;
    int updatedLines;
    int notUpdatedLines;
    int waitingLines;
    std::int64_t elapsed;
  };
  const auto t = kNewRun;
  const Row rows[] = {
      {"all in order", {t, t + 1, t + 2, t + 3, t + 3, t + 4, t + 5}, true,
       UpdateStatus::UpdateDetectionStartTime, 7, 0, 0, 0},
      {"download never starts",
       {t, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       false, UpdateStatus::UpdateDetectionStartTime, 1, 6, 10, 300},
      {"a step found late resumes the waits",
       {t, std::nullopt, t + 2, t + 3, t + 4, t + 5, t + 6}, true, UpdateStatus::UpdateDetectionStartTime, 6, 1, 10,
       300},
      {"apply never ends",
       {t, t + 1, t + 2, t + 3, std::nullopt, std::nullopt, std::nullopt}, false, UpdateStatus::UpdateApplyStartTime,
       4, 3, 5, 300},
      {"a step before the previous one is not updated",
       {t, t + 5, t + 4, t + 6, t + 7, t + 8, t + 9}, true, UpdateStatus::UpdateDetectionStartTime, 6, 1, 5, 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    drive.WriteRegistry("{}");
    SetC2R(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(kNewRun));
    for (int i = 0; i < 7; ++i) {
      if (row.steps[i]) SetStep(i, *row.steps[i]);
    }
    auto localClock = std::make_shared<FakeWaitClock>();
    Office365Patcher waiter(settings, systemInfo, executer, localClock);
    LogCapture log;
    const auto result = waiter.WaitForUpdateSteps();
    EXPECT_EQ(result.completed, row.completed);
    EXPECT_EQ(result.lastUpdated, row.lastUpdated);
    EXPECT_EQ(log.Count("has been updated at:"), row.updatedLines);
    EXPECT_EQ(log.Count("not updated, last update at:"), row.notUpdatedLines);
    EXPECT_EQ(log.Count("Waiting for '"), row.waitingLines);
    EXPECT_EQ(localClock->Elapsed(), row.elapsed);
  }
}

TEST_F(Office365MonitorTest, StepMessagesNameTheStepAndItsTime) {
  SetC2R(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(kNewRun));
  SetStep(0, kNewRun);
  SetStep(1, kNewRun - 100);
  LogCapture log;
  patcher.WaitForUpdateSteps();
  EXPECT_TRUE(log.Contains("UpdateStatus 'UpdateDetectionStartTime' has been updated at: '2023-11-14T22:13:20Z'"));
  EXPECT_TRUE(log.Contains("UpdateStatus 'UpdateDownloadStartTime' not updated, last update at: '2023-11-14T22:11:40Z'"));
  EXPECT_TRUE(log.Contains("UpdateStatus 'UpdateDownloadEndTime' not updated, last update at: ''"));
  EXPECT_EQ(log.Count("Waiting for 'UpdateDownloadStartTime'"), 10);
}

TEST_F(Office365MonitorTest, ProcessWaitFollowsTheExtraClickToRunProcesses) {
  struct Row {
    const char* why;
    bool completed;
    std::int64_t timeoutSeconds;
    std::int64_t startedSecondsAgo;
    std::optional<std::int64_t> extraUntil;  // the extra process ends then; nothing: never
    bool result;
    std::int64_t elapsed;
    int runningLines;
    const char* endLine;  // nullptr: none
  };
  const Row rows[] = {
      {"completed, no extra process", true, 7200, 0, 0, true, 0, 0, nullptr},
      {"completed, extra process ends", true, 7200, 0, 12, true, 15, 3, nullptr},
      {"completed, extra process never ends", true, 7200, 0, std::nullopt, true, 180, 36,
       "Timeout while waiting for the additional processes to end."},
      {"completed, update time-out first", true, 60, 50, std::nullopt, true, 10, 2,
       "Timeout while waiting for the additional processes to end."},
      {"not completed, only the service", false, 7200, 0, 0, true, 240, 0, nullptr},
      {"not completed, extra process for a while", false, 7200, 0, 200, true, 360, 1, nullptr},
      {"not completed, extra process never ends", false, 1000, 0, std::nullopt, false, 1080, 9,
       "Timeout while waiting for the additional processes to end, aborting."},
      {"not completed, time-out passed on entry", false, 600, 700, std::nullopt, false, 0, 0,
       "Timeout while waiting for the additional processes to end, aborting."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    auto localClock = std::make_shared<FakeWaitClock>();
    auto processes = std::make_shared<FakeProcessExecuter>();
    processes->SetProcesses({C2RProcess(1)});
    if (row.extraUntil != 0) {
      processes->SetProcesses({C2RProcess(1), C2RProcess(2)});
      if (row.extraUntil) localClock->At(*row.extraUntil, [&] { processes->SetProcesses({C2RProcess(1)}); });
    }
    Office365Patcher waiter(settings, systemInfo, processes, localClock);
    const auto start = localClock->Now() - row.startedSecondsAgo * FakeWaitClock::kTicksPerSecond;
    LogCapture log;
    EXPECT_EQ(waiter.WaitForClickToRunProcesses(start, row.timeoutSeconds, row.completed), row.result);
    EXPECT_EQ(localClock->Elapsed(), row.elapsed);
    EXPECT_EQ(log.Count("The process is running, waiting for it to finish."), row.runningLines);
    EXPECT_EQ(log.Count("Timeout while waiting for the additional processes"), row.endLine ? 1 : 0);
    if (row.endLine) {
      EXPECT_TRUE(log.Contains(row.endLine));
    }
    // Only the failed wait without completed steps dumps the Click-to-Run state.
    EXPECT_EQ(log.Count("Versions | Install"), row.result ? 0 : 1);
  }
}

// The program's own clock, which every other test here replaces: Click-to-Run's times are
// compared against it in 100-nanosecond units since 1970. The bounds are read from the system
// clock in microseconds: std::time may lag that clock by a timer tick just past a second.
TEST(Office365WaitClockTest, SystemClockCountsHundredNanosecondsSinceTheEpoch) {
  constexpr std::int64_t kTicksPerMicrosecond = 10;
  const auto micros = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = micros();
  const std::int64_t now = office365_patcher::MakeSystemWaitClock()->Now();
  const std::int64_t after = micros();
  EXPECT_GE(now, before * kTicksPerMicrosecond);
  EXPECT_LT(now, (after + 1) * kTicksPerMicrosecond);
}

}  // namespace
}  // namespace halvo
