/*
 * Checks the Office365 patcher's text helpers with table rows: title recognition, dotted-version
 * syntax and version-from-title. It then checks the patcher against the fixture's drive and fake
 * executer: when a patch counts as Office365 under each handling mode, when it waits on a reboot,
 * and which processes are the Click-to-Run service. It also covers what the pre-update checks
 * return and report, where the client is found, and how the client is launched and its exit
 * judged. Table tests reset registry or fake state per row so rows don't leak into each other.
 */
#include "patchers/shared/office365/office365_patcher.h"

#include <gtest/gtest.h>

#include "common/monitoring/distress_monitor.h"
#include "patchers/shared/office365/office365_patcher_fixture.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using test::C2RProcess;
using test::FakeProcessExecuter;
using test::LogCapture;
using test::MakePatch;
using test::Office365PatcherFixture;
using test::Quoted;
using test::kC2RConfiguration;
using test::kC2RUpdates;
using test::kOldVersion;
using test::kTarget;

TEST(Office365TitleTest, RecognisesOffice365Titles) {
  struct Row {
    const char* title;
    bool office;
  };
  // Among these rows, "Office" followed by 2016, 2019 or 2021 counts, ignoring case. A space
  // before the year, a fifth digit as in Office20190, or the years 2020 and 2024 do not count.
  const Row rows[] = {
      {"Microsoft 365 Apps for enterprise - Monthly Channel", true},
      {"office365 update", true},
      {"MICROSOFT365 x", true},
      {"Something Office 365 ProPlus", true},
      {"Office2019 Pro", true},
      {"Office2021 Professional", true},
      {"office2016", true},
      {"Office 2019", false},
      {"Office20190", false},
      {"Office2020", false},
      {"My Office2024x", false},
      {"My Office2024", false},
      {"Microsoft Word", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(office365_patcher::IsOffice365Title(MakePatch({.id = "p", .title = row.title})), row.office);
  }
}

TEST(Office365TitleTest, VersionsAreDigitGroupsJoinedByDots) {
  struct Row {
    const char* text;
    bool version;
  };
  // A version is one or more digit groups and nothing else. A leading, trailing or doubled dot,
  // blanks, signs, letters or quotes all reject it.
  const Row rows[] = {{"16.0.17928.20114", true}, {"16", true},         {"", false},      {".16", false},
                      {"16.", false},             {"16..0", false},     {"16.0 ", false}, {"16.0;x", false},
                      {"16.0\"", false},          {"Apps 16.0", false}, {"-16.0", false}, {"16.0a", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(office365_patcher::IsDottedVersion(row.text), row.version);
  }
}

class Office365DetectionTest : public Office365PatcherFixture {};

TEST_F(Office365DetectionTest, Office365PatchDependsOnTitleTypeAndHandlingMode) {
  struct Row {
    const char* title;
    PatchType type;
    Office365HandlingMode mode;
    bool office365Patch;
    bool detectedLine;
  };
  constexpr const char* kOffice = "Microsoft 365 Apps for enterprise - Monthly Channel";
  // Only a Patch-type item with an Office365 title counts, and only under the two Custom modes.
  // The detection line is logged for any Office365 title whatever the type or mode, and
  // GetCustomHandlingMode echoes the setting as an int.
  const Row rows[] = {
      {kOffice, PatchType::Patch, Office365HandlingMode::CustomKeltoPM, true, true},
      {kOffice, PatchType::Patch, Office365HandlingMode::Custom, true, true},
      {kOffice, PatchType::Patch, Office365HandlingMode::KeltoPM, false, true},
      {kOffice, PatchType::Patch, Office365HandlingMode::Skip, false, true},
      {kOffice, PatchType::Installer, Office365HandlingMode::CustomKeltoPM, false, true},
      {kOffice, PatchType::Installer, Office365HandlingMode::Custom, false, true},
      {"Microsoft Word", PatchType::Patch, Office365HandlingMode::Custom, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.title << " type " << static_cast<int>(row.type) << " mode "
                                    << static_cast<int>(row.mode));
    // The same patcher is reused for every row, so the mode must be read on each call for the
    // row's setting to take effect.
    settings->office365.mode = row.mode;
    LogCapture log;
    EXPECT_EQ(patcher.IsOffice365Patch(MakePatch({.id = "p", .type = row.type, .title = row.title})),
              row.office365Patch);
    EXPECT_EQ(log.Count("Office365 patch detected"), row.detectedLine ? 1 : 0);
    EXPECT_EQ(patcher.GetCustomHandlingMode(), static_cast<int>(row.mode));
  }
}

TEST_F(Office365DetectionTest, WaitsForRebootOnlyWhenThePatchVersionIsStaged) {
  struct Row {
    const char* staged;  // nullptr: no value
    std::string version;
    std::string title;
    bool waiting;
  };
  const std::string office = "Microsoft 365 Apps";
  // Waiting needs UpdatesReadyToApply to equal the patch version exactly. An empty patch version
  // falls back to the version taken from a "Microsoft Office 365 <version>" title, and a
  // non-Office title never waits.
  const Row rows[] = {
      {kTarget, kTarget, office, true},
      {"1", kTarget, office, false},
      {"true", kTarget, office, false},
      {nullptr, kTarget, office, false},
      {kOldVersion, kTarget, office, false},  // another version waits; it does not deliver this patch
      {kTarget, "", std::string("Microsoft Office 365 ") + kTarget, true},
      {kTarget, kTarget, "Microsoft Word", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.staged ? row.staged : "(missing)");
    // Clearing the registry also drops the fixture's values, so only the row's staged value, if
    // any, is present.
    drive.WriteRegistry("{}");
    if (row.staged) SetC2R(kC2RUpdates, "UpdatesReadyToApply", Quoted(row.staged));
    LogCapture log;
    EXPECT_EQ(patcher.IsWaitingForReboot(OfficePatch(row.version, row.title)), row.waiting);
    EXPECT_EQ(log.Contains("Patch[" + row.title + "] skipped because it is waiting on a reboot to apply."),
              row.waiting);
  }
}

TEST_F(Office365DetectionTest, FindsClickToRunProcessesByExactLowerCaseName) {
  // Only names equal to officeclicktorun.exe are kept, in listing order. Pids 1 and 3 survive,
  // while the .bak entry, whose name merely starts the same way, is dropped.
  executer->SetProcesses({C2RProcess(1), {"winword.exe", 2}, C2RProcess(3), {"officeclicktorun.exe.bak", 4}});
  const auto found = patcher.FindClickToRunProcesses();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].pid, 1u);
  EXPECT_EQ(found[1].pid, 3u);
}

TEST_F(Office365DetectionTest, PreUpdateChecksStopOnlyWithoutTheClickToRunService) {
  struct Row {
    const char* why;
    std::vector<ProcessInfo> processes;
    const char* updatesEnabled;
    const char* pinned;
    bool passes;
    std::string appsLine;  // empty: no warning
  };
  // Only a missing service fails the checks. Disabled updates and a pinned UpdateToVersion still
  // pass, and the pinned case adds one OFFICE365_UPDATE distress error. The apps line lists each
  // Office app process in listing order, duplicates kept, each followed by ", ". It leaves out
  // notepad and the service itself.
  const Row rows[] = {
      {"no service, updates enabled", {{"winword.exe", 1}}, "\"true\"", nullptr, false, ""},
      {"service, updates disabled", {C2RProcess(1)}, "\"false\"", nullptr, true, ""},
      {"pinned version", {C2RProcess(1)}, "\"true\"", "\"16.0.1.2\"", true, ""},
      {"apps in use",
       {{"excel.exe", 1}, C2RProcess(2), {"winword.exe", 3}, {"excel.exe", 4}, {"notepad.exe", 5}},
       nullptr,
       nullptr,
       true,
       "excel.exe, winword.exe, excel.exe, "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    drive.WriteRegistry("{}");
    if (row.updatesEnabled) SetC2R(kC2RConfiguration, "UpdatesEnabled", row.updatesEnabled);
    if (row.pinned) SetC2R(kC2RConfiguration, "UpdateToVersion", row.pinned);
    executer->SetProcesses(row.processes);
    // The distress monitor is a process-wide singleton, so errors are counted relative to the
    // count before the call, not from zero.
    const auto errorsBefore = DistressMonitor::Instance().List(kDistressError).size();
    LogCapture log;
    EXPECT_EQ(patcher.RunPreUpdateChecks(), row.passes);
    EXPECT_EQ(log.Contains("Failed to find any OfficeClickToRun.exe processes. Check if Microsoft Office "
                           "Click-to-Run service is disabled"),
              !row.passes);
    // Debug logging is off here, so disabled updates leave no line.
    EXPECT_FALSE(log.Contains("Office365 updates are not enabled."));
    const auto& errors = DistressMonitor::Instance().List(kDistressError);
    if (row.pinned) {
      ASSERT_EQ(errors.size(), errorsBefore + 1);
      EXPECT_EQ(errors.back().code, "OFFICE365_UPDATE");
      EXPECT_EQ(errors.back().message, "This machine is already configured to update to 16.0.1.2. It will ignore our "
                                       "patching and patch to that version.");
    } else {
      EXPECT_EQ(errors.size(), errorsBefore);
    }
    EXPECT_EQ(log.Contains("The following O365 apps have been detected in use, and this update will likely need a "
                           "machine reboot: " + row.appsLine),
              !row.appsLine.empty());
  }
}

TEST_F(Office365DetectionTest, FindsTheClientInEitherProgramFilesFolderWhateverTheLetterCase) {
  // With no client file the path is empty. Once the x86 copy exists it is found, and once both
  // copies exist the plain Program Files copy is returned.
  EXPECT_EQ(patcher.GetC2RClientPath(), L"");
  InstallClient("Program Files (x86)");
  EXPECT_EQ(patcher.GetC2RClientPath(),
            (drive.Root() / "Program Files (x86)/Common Files/microsoft shared/ClickToRun/OfficeC2RClient.exe").wstring());
  InstallClient("Program Files");
  EXPECT_EQ(patcher.GetC2RClientPath(),
            (drive.Root() / "Program Files/Common Files/microsoft shared/ClickToRun/OfficeC2RClient.exe").wstring());
}

TEST_F(Office365DetectionTest, TakesTheVersionFromATitleNamingMicrosoftOffice365) {
  struct Row {
    std::string title;
    std::string version;
  };
  const Row rows[] = {
      {"Microsoft Office 365 16.0.17928.20114", "16.0.17928.20114"},
      {"Microsoft Office 365   16.0.1  ", "16.0.1"},
      {"Update Microsoft Office 365 16.0.1", "Update 16.0.1"},
      {"Microsoft Office 365 ", ""},
      {"Microsoft Office 36516.0.1", ""},
      {"Microsoft Office 365", ""},
      {"microsoft office 365 16.0.1", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.title);
    EXPECT_EQ(patcher.GetVersionFromTitle(row.title), row.version);
  }
}

class Office365ClientRunTest : public Office365PatcherFixture {
 protected:
  // This path is only handed to the fake executer as the first argument; no file is created for
  // it.
  const std::wstring client = L"/pf/Common Files/microsoft shared/ClickToRun/officec2rclient.exe";
};

TEST_F(Office365ClientRunTest, RunsTheClientWithTheUpdateArguments) {
  for (const bool allowUI : {false, true}) {
    executer->calls.clear();
    // The client runs with /update user and the target version. displaylevel and updatepromptuser
    // both follow allowUI, and app shutdown is never forced.
    ASSERT_TRUE(patcher.RunC2RClientUpdate(client, kTarget, allowUI));
    const std::wstring ui = allowUI ? L"true" : L"false";
    const std::vector<std::wstring> expected = {client,
                                                L"/update",
                                                L"user",
                                                L"updatetoversion=16.0.17928.20114",
                                                L"displaylevel=" + ui,
                                                L"forceappshutdown=false",
                                                L"updatepromptuser=" + ui};
    ASSERT_EQ(executer->calls.size(), 1u);
    EXPECT_EQ(executer->calls[0], expected);
  }
  // Each run waits on the process handle with a 180,000 ms limit, recorded once per run, hence two
  // entries for the two runs.
  EXPECT_EQ(executer->handleWaits, (std::vector<std::uint64_t>{180'000, 180'000}));
}

TEST_F(Office365ClientRunTest, StartsAsTheUserThenAsTheServiceAccountAndJudgesTheExit) {
  using Start = FakeProcessExecuter::StartAnswer;
  struct Row {
    const char* why;
    std::vector<Start> answers;
    bool result;
    std::vector<int> runAs;
    std::string line;  // empty: none expected
  };
  // The start as User is tried first, and only NoActiveUserSession leads to a second start as
  // System. Any other start error returns false. A process that doesn't end in time or exits
  // non-zero also fails, and exit codes are logged as signed 32-bit, so 0x80070005 prints as
  // -2147024891.
  const Row rows[] = {
      {"user session", {Start{}}, true, {RunAs::User}, ""},
      {"no user session", {Start{StartError::NoActiveUserSession}, Start{}}, true, {RunAs::User, RunAs::System}, ""},
      {"start fails otherwise", {Start{StartError::CreateProcessFailed}}, false, {RunAs::User}, ""},
      {"no session, service start fails",
       {Start{StartError::NoActiveUserSession}, Start{StartError::CreateProcessFailed}},
       false,
       {RunAs::User, RunAs::System},
       ""},
      {"still running", {Start{.ends = false}}, false, {RunAs::User},
       "Timeout while waiting for OfficeC2RClient, cannot continue."},
      {"exit code", {Start{.exitCode = 17}}, false, {RunAs::User},
       "OfficeC2RClient.exe installation failed with Exit code: 17"},
      {"exit code with the top bit", {Start{.exitCode = 0x80070005}}, false, {RunAs::User},
       "OfficeC2RClient.exe installation failed with Exit code: -2147024891"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // A fresh executer per row holds only this row's start answers, consumed in order, so no
    // answers carry over from earlier rows.
    auto local = std::make_shared<FakeProcessExecuter>();
    for (const auto& answer : row.answers) local->AddStartAnswer(answer);
    Office365Patcher runner(settings, systemInfo, local, clock);
    LogCapture log;
    EXPECT_EQ(runner.RunC2RClientUpdate(client, kTarget, false), row.result);
    EXPECT_EQ(local->startRunAs, row.runAs);
    if (!row.line.empty()) {
      EXPECT_TRUE(log.Contains(row.line));
    }
  }
}

}  // namespace
}  // namespace halvo
