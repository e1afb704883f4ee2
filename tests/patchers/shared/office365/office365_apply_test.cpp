/*
 * Tests Office365Patcher::Apply against the fixture's fake registry, process list and wait clock.
 * Each case checks the returned result, the reboot flag and one log line that must appear exactly
 * once. The clock runs callbacks at set reads, so each test schedules what Click-to-Run has
 * written for read 1, after the client call. The two table tests run every row on one fixture and
 * restore the base state between rows. The last two tests cover taking the version from the title
 * and the handling of the metered-connection query.
 */
#include <gtest/gtest.h>

#include <functional>

#include "patchers/shared/office365/office365_patcher.h"
#include "patchers/shared/office365/office365_patcher_fixture.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using test::C2RProcess;
using test::C2RTime;
using test::FakeWaitClock;
using test::LogCapture;
using test::Office365PatcherFixture;
using test::Quoted;
using test::kC2RInventory;
using test::kC2RUpdateStatus;
using test::kC2RUpdates;
using test::kOldVersion;
using test::kPreviousRun;
using test::kTarget;

class Office365ApplyTest : public Office365PatcherFixture {
 public:
  // InstallClient runs in the constructor, so every test, and the first row of each table, starts
  // with the client in place.
  Office365ApplyTest() { InstallClient(); }

  // What Click-to-Run has done by the second read of the run time (the client returned at 0).
  void AfterClient(std::function<void()> update) { clock->At(1, std::move(update)); }

  // Passes false as Apply's third argument and uses 7200 seconds as the default timeout.
  bool Apply(const Patch& patch, bool& reboot, std::int64_t timeout = 7200) {
    return patcher.Apply(patch, timeout, false, reboot);
  }
};

TEST_F(Office365ApplyTest, OutcomeIsReadFromTheRegistryAfterTheWaits) {
  // Each row holds the changes made after the client returns, then the expected result, the reboot
  // flag and the log line.
  struct Row {
    const char* why;
    std::function<void(Office365ApplyTest&)> update;
    bool result;
    bool reboot;
    const char* line;
  };
  const Row rows[] = {
      {"installed",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(7);
         t.SetC2R(kC2RInventory, "OfficePackageVersion", Quoted(kTarget));
       },
       true, false, "Office365 was successfully patched, no restart needed!"},
      {"installed wins over a blocked reason",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(7);
         t.SetC2R(kC2RInventory, "OfficePackageVersion", Quoted(kTarget));
         // A blocked reason is written as well, but the installed target version still decides the
         // outcome.
         t.SetC2R(kC2RUpdates, "BlockedReason", "\"AppsInUse\"");
       },
       true, false, "Office365 was successfully patched, no restart needed!"},
      {"staged for the reboot",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(3);
         // The requested pair is written as old_target, here "16.0.17328.20184_16.0.17928.20114".
         t.SetC2R(kC2RUpdateStatus, "UpdateRequestedVersions", Quoted(std::string(kOldVersion) + "_" + kTarget));
       },
       true, true, "Office365 update downloaded and requested, should patch upon reboot"},
      {"blocked after the download",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(7);
         t.SetC2R(kC2RUpdateStatus, "UpdateRequestedVersions", Quoted(std::string(kOldVersion) + "_" + kTarget));
         // This is the same requested pair as in the staged row, but the blocked reason makes
         // Apply fail and no reboot is reported.
         t.SetC2R(kC2RUpdates, "BlockedReason", "\"AppsInUse\"");
       },
       false, false, "Office365 failed, BlockedReason: 'AppsInUse'"},
      {"another version requested",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(7);
         // The pair names 16.0.1 instead of the target, so the update is not counted as staged.
         t.SetC2R(kC2RUpdateStatus, "UpdateRequestedVersions", Quoted(std::string(kOldVersion) + "_16.0.1"));
       },
       false, false, "Office365 failed for unknown reason"},
      {"a version differing only in a leading zero is another version",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(7);
         // Versions are compared as text, so "020114" does not match "20114" and the patch is not
         // counted as installed.
         t.SetC2R(kC2RInventory, "OfficePackageVersion", "\"16.0.17928.020114\"");
       },
       false, false, "Office365 failed for unknown reason"},
      {"a version with a trailing blank is another version",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(7);
         // The trailing blank makes the text differ; the code does not trim it.
         t.SetC2R(kC2RInventory, "OfficePackageVersion", Quoted(std::string(kTarget) + " "));
       },
       false, false, "Office365 failed for unknown reason"},
      {"never starts", [](Office365ApplyTest&) {}, false, false, "The update hasn't started"},
      {"blocked before the download",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(1);
         // The blocked reason is added to the not-started line, not to the blocked-after-download
         // line.
         t.SetC2R(kC2RUpdates, "BlockedReason", "\"UpdatesDisabled\"");
       },
       false, false, "The update hasn't started, BlockedReason: 'UpdatesDisabled'"},
      {"processes outlast the time-out",
       [](Office365ApplyTest& t) {
         t.WriteUpdateProgress(3);
         // Two C2R processes stay listed on every later read, so waiting for them to end uses up
         // the 1800-second timeout passed below.
         t.executer->SetProcesses({C2RProcess(1), C2RProcess(2)});
       },
       false, false, "The update process hasn't ended in time"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // The run time is reset for every row; C2RTime(kPreviousRun) is what the log shows as
    // '2023-07-22T04:26:40Z'.
    drive.SetRegistryValue(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(kPreviousRun));
    // A fresh clock drops the callback the previous row scheduled, and a new runner is built on
    // this clock.
    clock = std::make_shared<FakeWaitClock>();
    Office365Patcher runner(settings, systemInfo, executer, clock);
    // One C2R process is listed when Apply starts; this also undoes the two processes set by the
    // time-out row.
    executer->SetProcesses({C2RProcess(1)});
    clock->At(1, [&] { row.update(*this); });
    LogCapture log;
    bool reboot = false;
    // The timeout here is 1800 seconds, not the helper's default of 7200.
    EXPECT_EQ(runner.Apply(OfficePatch(), 1800, false, reboot), row.result);
    EXPECT_EQ(reboot, row.reboot);
    // Requiring a count of exactly 1 also catches the line being logged twice.
    EXPECT_EQ(log.Count(row.line), 1);
    EXPECT_TRUE(log.Contains("Trying to do a custom install of Office 365 o365|Microsoft 365 Apps for enterprise - "
                             "Monthly Channel 16.0.17928.20114"));
    EXPECT_TRUE(log.Contains("The last update run time was '2023-07-22T04:26:40Z'"));
    // Clean slate for the next row.
    drive.WriteRegistry("{}");
    drive.SetRegistryValue(kC2RInventory, "OfficePackageVersion", Quoted(kOldVersion));
  }
}

TEST_F(Office365ApplyTest, StopsBeforeTheClientWhenThePatchCannotBeUpdated) {
  struct Row {
    const char* why;
    std::function<void(Office365ApplyTest&)> setUp;
    Patch patch;
    bool result;
    bool reboot;
    const char* line;
  };
  const Row rows[] = {
      {"the patch's version already waits for a reboot",
       [](Office365ApplyTest& t) { t.SetC2R(kC2RUpdates, "UpdatesReadyToApply", Quoted(kTarget)); }, OfficePatch(),
       true, true, "o365|Microsoft 365 Apps for enterprise - Monthly Channel 16.0.17928.20114 is currently waiting on "
                   "a reboot to finish patching."},
      {"another version waits for a reboot",
       [](Office365ApplyTest& t) { t.SetC2R(kC2RUpdates, "UpdatesReadyToApply", Quoted(kOldVersion)); },
       OfficePatch(), false, false,
       "Office365 has version '16.0.17328.20184' waiting on a reboot to apply, not this patch's version "
       "'16.0.17928.20114'"},
      {"no Click-to-Run service", [](Office365ApplyTest& t) { t.executer->SetProcesses({}); }, OfficePatch(), false,
       false, "No ClicktoRun available"},
      {"no client",
       [](Office365ApplyTest& t) { std::filesystem::remove_all(t.drive.Root() / "Program Files"); }, OfficePatch(),
       false, false, "Couldn't locate OfficeC2RClient.exe file. Office365 may not be installed"},
      {"no version anywhere", [](Office365ApplyTest&) {}, OfficePatch("", "Microsoft Office 365"), false, false,
       "The title of this office patch, Microsoft Office 365, cannot be parsed, nor it has a version field."},
      {"title with nothing after the prefix", [](Office365ApplyTest&) {}, OfficePatch("", "Microsoft Office 365 "),
       false, false, "cannot be parsed, nor it has a version field."},
      {"title version with words in front", [](Office365ApplyTest&) {},
       OfficePatch("", "Apps Microsoft Office 365 16.0.1"), false, false,
       "The version 'Apps 16.0.1' of this office patch is not made of digits and dots; OfficeC2RClient.exe is not "
       "run."},
      {"policy version that is no version", [](Office365ApplyTest&) {}, OfficePatch("16.0.1 forceappshutdown=true"),
       false, false, "is not made of digits and dots"},
      {"client fails", [](Office365ApplyTest& t) { t.executer->AddStartAnswer({.exitCode = 3}); }, OfficePatch(),
       false, false, "Couldn't execute update command"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Office365ApplyTest& self = *this;
    row.setUp(self);
    // The calls are cleared after setUp, so only the calls made by Apply are counted.
    executer->calls.clear();
    LogCapture log;
    bool reboot = false;
    EXPECT_EQ(patcher.Apply(row.patch, 7200, false, reboot), row.result);
    EXPECT_EQ(reboot, row.reboot);
    EXPECT_EQ(log.Count(row.line), 1);
    // Apart from the client-fails row, every row must stop before any process is started.
    EXPECT_EQ(executer->calls.size(), std::string(row.why) == "client fails" ? 1u : 0u);
    // The base state is rebuilt after each row: an empty registry, the client reinstalled and one
    // C2R process, because rows change each of these.
    drive.WriteRegistry("{}");
    InstallClient();
    executer->SetProcesses({C2RProcess(1)});
  }
}

TEST_F(Office365ApplyTest, UsesTheTitleVersionWhenThePatchHasNoneAndWarnsOnAMeteredConnection) {
  // A metered connection only adds a warning; the update still runs and Apply returns true.
  systemInfo->metered = true;
  AfterClient([this] {
    WriteUpdateProgress(7);
    SetC2R(kC2RInventory, "OfficePackageVersion", Quoted(kTarget));
  });
  LogCapture log;
  bool reboot = false;
  // The patch has no version, so the one after "Microsoft Office 365 " in the title is used.
  EXPECT_TRUE(Apply(OfficePatch("", std::string("Microsoft Office 365 ") + kTarget), reboot));
  ASSERT_EQ(executer->calls.size(), 1u);
  // Index 3 of the client command is the updatetoversion argument, which comes after the client
  // path, /update and user.
  EXPECT_EQ(executer->calls[0][3], L"updatetoversion=16.0.17928.20114");
  EXPECT_EQ(log.Count("This machine is on a metered connection, the update may not work"), 1);
  // The state is dumped before the client runs and after the waits.
  EXPECT_EQ(log.Count("Versions | Install"), 2);
}

TEST_F(Office365ApplyTest, AnUnansweredMeteringQueryAddsNothing) {
  // nullopt means the metering query got no answer; no warning is logged and Apply still succeeds.
  systemInfo->metered = std::nullopt;
  AfterClient([this] {
    WriteUpdateProgress(7);
    SetC2R(kC2RInventory, "OfficePackageVersion", Quoted(kTarget));
  });
  LogCapture log;
  bool reboot = false;
  EXPECT_TRUE(Apply(OfficePatch(), reboot));
  EXPECT_FALSE(log.Contains("metered"));
}

}  // namespace
}  // namespace halvo
