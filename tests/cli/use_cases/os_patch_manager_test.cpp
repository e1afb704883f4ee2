/*
 * Tests the OS patch manager against a fake OS patch source, fake storage and fake settings, with
 * paths in a temporary folder. The fixture queues one scan holding four patches and a config that
 * approves critical security updates. Each test builds a fresh manager through Manager(), calls
 * Scan or Apply, and checks statuses, error codes and captured log lines. Apply runs a pre-apply
 * scan and keeps only approved patches. The stored apply-now list narrows them further, and in the
 * internal environment QA fail files also apply. The rest go to the source once, and a post-apply
 * scan follows whose findings become the scan report.
 */
#include "cli/use_cases/os_patch_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/qa/qa_custom_error.h"
#include "common/data/os_patching_config.h"
#include "common/data/patch_types.h"
#include "fakes/fake_os_patcher.h"
#include "fakes/fake_patch_services.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

using test::LogCapture;

using patch_types::kApproved;
using patch_types::kFailed;
using patch_types::kInstalled;
using patch_types::kRejected;
// Raw integer of ApprovalStatus::Manual, so it fits the int fields of OsPatchingConfig next to the
// patch_types constants.
constexpr int kManual = static_cast<int>(ApprovalStatus::Manual);

// Title and version are derived from the id. For example, "odd" gives "Title odd" and "1.odd",
// which the dependency log line in the apply test spells out.
OSPatch MakeOsPatch(const std::string& id, int severity) {
  OSPatch patch;
  patch.id = id;
  patch.severity = severity;
  patch.title = "Title " + id;
  patch.version = "1." + id;
  return patch;
}

// Collapses a report to id→status. A repeated id would keep only its last status, so the tests
// compare the set of ids, not a count.
std::map<std::string, int> Statuses(const OSPatchReport& report) {
  std::map<std::string, int> statuses;
  for (const auto& entry : report.payload) statuses[entry.patch.id] = entry.status;
  return statuses;
}

// Installs every OS patch; ids in `failing` fail with code 9.
std::function<OSApplyResult(const std::vector<OSPatchReportEntry>&)> InstallsOsPatches(
    std::set<std::string> failing = {}) {
  // Captures `failing` by copy, so the lambda stays valid after this call returns. Every entry
  // gets a result: failures carry PatchError(9, "no") and the rest PatchError(0, "").
  return [=](const std::vector<OSPatchReportEntry>& entries) {
    OSApplyResult result;
    for (const auto& entry : entries) {
      const bool fails = failing.contains(entry.patch.id);
      result.payload.try_emplace(entry.patch.id, entry.patch, PatchError(fails ? 9 : 0, fails ? "no" : ""));
    }
    return result;
  };
}

// Each test gets a fresh fixture, so scans, apply calls and fail files never leak between tests.
class OsPatchManagerTest : public ::testing::Test {
 protected:
  // Critical security updates are approved and unassigned ones stay manual. Tests change these
  // fields before calling Scan or Apply.
  OsPatchManagerTest() {
    config_.securityUpdateCritical = kApproved;
    config_.securityUpdateUnassigned = kManual;
    // sec1 and sec2 are security updates, opt an optional one, odd has no known severity.
    auto& patches = source_->scans[0].payload;
    // Keyed by id, so the first queued scan holds four distinct patches. That is why several tests
    // expect a scan payload of size 4.
    for (const auto& patch : {MakeOsPatch("sec1", 1), MakeOsPatch("sec2", 1), MakeOsPatch("opt", 2),
                              MakeOsPatch("odd", 7)}) {
      patches[patch.id] = patch;
    }
  }
  // Passing nullptr as the source is how the no-source error path is reached. The storage,
  // settings and paths are shared by every manager a test builds, so a later Manager() sees state
  // set earlier.
  std::unique_ptr<IOSPatchManager> Manager(bool withSource = true) {
    return os_patch_manager::MakeOSPatchManager(withSource ? source_ : nullptr, storage_, settings_, paths_);
  }
  // Queues a second scan listing only `ids`, copied from the first scan. The post-apply scan then
  // reports those as still missing, and every other pre-apply patch counts as gone. at() throws
  // for an id absent from the first scan.
  void AfterApplyMissing(std::initializer_list<std::string> ids) {
    OSScanResult after;
    for (const auto& id : ids) after.payload[id] = source_->scans[0].payload.at(id);
    source_->scans.push_back(after);
  }

  // Holds the queued scan results in `scans` and records scan and apply calls. The exception test
  // replaces it, and Manager() uses whatever it points to at call time.
  std::shared_ptr<test::FakeOSPatcher> source_ = std::make_shared<test::FakeOSPatcher>();
  std::shared_ptr<test::FakePatchStorage> storage_ = std::make_shared<test::FakePatchStorage>();
  std::shared_ptr<test::FakeSettings> settings_ = std::make_shared<test::FakeSettings>();
  // Declared before paths_, so it is constructed first; paths_ is initialized from it.
  test::TempFolder temp_;
  std::shared_ptr<HalvoPaths> paths_ = temp_.MakePaths();
  OsPatchingConfig config_;
};

TEST_F(OsPatchManagerTest, ScanApprovesByOverrideThenSeverity) {
  // With unassigned updates rejected, the test expects status 3 for odd, whose severity is 7.
  config_.securityUpdateUnassigned = kRejected;
  config_.patchOverrides["opt"].action = kApproved;
  // The "OPT" override leaves patch "opt" at status 1, so override keys match ids exactly, case
  // included.
  config_.patchOverrides["OPT"].action = kRejected;
  LogCapture log;
  const auto report = Manager()->Scan(config_);
  EXPECT_EQ(report.code, 0);
  EXPECT_EQ(Statuses(report), (std::map<std::string, int>{{"sec1", 1}, {"sec2", 1}, {"opt", 1}, {"odd", 3}}));
  for (const auto& entry : report.payload) {
    EXPECT_EQ(entry.error.code, 0);
    // A scan alone never sets an install date; the apply test shows Apply filling it in.
    EXPECT_TRUE(entry.installDate.empty());
  }
  EXPECT_TRUE(log.Contains("Scanning for OS patches"));
  EXPECT_TRUE(log.Contains("Found [4] OS patches"));
}

TEST_F(OsPatchManagerTest, ScanFailuresOfTheSourceAreReported) {
  // A non-zero code wins over the payload: patch "x" is dropped, and the report carries the
  // source's code and message.
  source_->scans = {OSScanResult{4, "dnf broke", {{"x", MakeOsPatch("x", 1)}}}};
  LogCapture log;
  auto report = Manager()->Scan(config_);
  EXPECT_EQ(report.code, 4);
  EXPECT_EQ(report.message, "dnf broke");
  EXPECT_TRUE(report.payload.empty());
  EXPECT_TRUE(log.Contains("Failed to scan for OS patches, error [dnf broke]"));

  // A successful but empty scan is code 0 with its own log line, not an error.
  source_->scans = {OSScanResult{}};
  report = Manager()->Scan(config_);
  EXPECT_EQ(report.code, 0);
  EXPECT_TRUE(log.Contains("OS Scan with no patches to report"));
}

TEST_F(OsPatchManagerTest, WithoutASourceBothCommandsEndWithTheNoSourceError) {
  LogCapture log;
  // Apply's pre-apply scan fails the same way, so Apply reports kNoOsPatchSource in both its apply
  // report and its scan report.
  const auto scan = Manager(false)->Scan(config_);
  EXPECT_EQ(scan.code, patch_error::kNoOsPatchSource);
  EXPECT_EQ(scan.message, "No OS patch source is available on this system.");
  EXPECT_TRUE(scan.payload.empty());
  const auto apply = Manager(false)->Apply(config_);
  EXPECT_EQ(apply.applyReport.code, patch_error::kNoOsPatchSource);
  EXPECT_EQ(apply.applyReport.message, scan.message);
  EXPECT_EQ(apply.scanReport.code, patch_error::kNoOsPatchSource);
  EXPECT_TRUE(log.Contains("Failed to scan for OS patches, error [No OS patch source is available on this system.]"));
}

TEST_F(OsPatchManagerTest, ApplyInstallsOnlyApprovedPatchesAndReportsEachResult) {
  source_->applyFunction = InstallsOsPatches({"sec2"});
  AfterApplyMissing({"sec2", "opt"});
  LogCapture log;
  // The source receives only the approved security updates, since opt and odd are not approved
  // under the fixture config.
  const auto reports = Manager()->Apply(config_);
  ASSERT_EQ(source_->applyCalls.size(), 1u);
  std::set<std::string> given;
  for (const auto& entry : source_->applyCalls[0]) given.insert(entry.patch.id);
  EXPECT_EQ(given, (std::set<std::string>{"sec1", "sec2"}));
  EXPECT_EQ(reports.applyReport.code, 0);
  EXPECT_EQ(Statuses(reports.applyReport), (std::map<std::string, int>{{"sec1", kInstalled}, {"sec2", kFailed}}));
  for (const auto& entry : reports.applyReport.payload) {
    // Unlike a scan, every apply entry, installed or failed, carries an install date.
    EXPECT_FALSE(entry.installDate.empty());
    if (entry.patch.id == "sec2") {
      EXPECT_EQ(entry.error, PatchError(9, "no"));
    }
  }
  // The scan report is the post-apply scan, holding just the two ids queued by AfterApplyMissing.
  EXPECT_EQ(Statuses(reports.scanReport), (std::map<std::string, int>{{"sec2", 1}, {"opt", 2}}));
  // odd was never sent to the source yet vanished after the apply, so it is logged as a dependency
  // install. opt is still present afterwards and must not be logged, as checked below.
  for (const auto* line : {"Running pre-apply scan for OS patches", "Applying [2] OS patches",
                           "[1] OS patches successfully applied", "[1] OS patches failed to apply",
                           "Running post-apply scan for OS patches",
                           "OS Patch [ID:odd][Title:Title odd][Version:1.odd] wasn't approved but was installed by "
                           "another package due to it being a dependency."}) {
    EXPECT_TRUE(log.Contains(line)) << line;
  }
  EXPECT_FALSE(log.Contains("[ID:opt]"));
}

TEST_F(OsPatchManagerTest, FailedPostApplyScanLogsNoDependencyInstalls) {
  source_->applyFunction = InstallsOsPatches();
  // The second queued scan fails with code 6, so nothing can be compared. Apply still reports sec1
  // and sec2, but logs no dependency install.
  source_->scans.push_back(OSScanResult{6, "post scan broke", {}});
  LogCapture log;
  const auto reports = Manager()->Apply(config_);
  EXPECT_EQ(reports.scanReport.code, 6);
  EXPECT_EQ(reports.applyReport.payload.size(), 2u);
  EXPECT_FALSE(log.Contains("installed by another package"));
}

TEST_F(OsPatchManagerTest, EarlyEndsKeepThePreApplyScan) {
  // Each row ends Apply before or at the source call. The apply report stays empty, only the
  // pre-apply scan runs, and its four patches come back as the scan report.
  const struct Row {
    const char* why;
    int criticalStatus;
    PatchIdList applyNow;
    OSApplyResult sourceResult;
    std::int32_t code;
    std::string log;
  } rows[] = {
      {"nothing approved", kManual, std::vector<std::string>{}, {}, 0, "No OS patches to apply"},
      {"apply-now names none", kApproved, std::vector<std::string>{"opt", "zzz"}, {}, 0,
       "No OS patches to apply after filtering"},
      {"unreadable apply-now list", kApproved, tl::make_unexpected(std::string("locked")), {}, 1,
       "Failed to read the apply-now patch list: locked"},
      {"source fails", kApproved, std::vector<std::string>{}, OSApplyResult{3, "rpm lock", {}}, 3,
       "Failed to apply OS patches, error [rpm lock]"},
  };
  for (const auto& row : rows) {
    // kManual for critical leaves nothing approved. The other rows approve sec1 and sec2, then
    // lose them through the apply-now list, a read error or a source failure.
    config_.securityUpdateCritical = row.criticalStatus;
    storage_->applyNow = row.applyNow;
    // Captures row by reference; the lambda is only invoked by this iteration's Apply.
    source_->applyFunction = [&](const auto&) { return row.sourceResult; };
    // scanCalls keeps counting across rows, so only the difference is checked.
    const int scansBefore = source_->scanCalls;
    LogCapture log;
    const auto reports = Manager()->Apply(config_);
    EXPECT_EQ(reports.applyReport.code, row.code) << row.why;
    EXPECT_TRUE(reports.applyReport.payload.empty()) << row.why;
    EXPECT_EQ(source_->scanCalls - scansBefore, 1) << row.why;
    EXPECT_EQ(reports.scanReport.payload.size(), 4u) << row.why;
    EXPECT_TRUE(log.Contains(row.log)) << row.why;
  }
}

TEST_F(OsPatchManagerTest, ApplyNowListNarrowsTheApprovedPatches) {
  // Only sec2 is both approved and listed, so sec1 is left out.
  storage_->applyNow = std::vector<std::string>{"sec2"};
  source_->applyFunction = InstallsOsPatches();
  LogCapture log;
  const auto reports = Manager()->Apply(config_);
  EXPECT_EQ(Statuses(reports.applyReport), (std::map<std::string, int>{{"sec2", kInstalled}}));
  EXPECT_TRUE(log.Contains("Filtering OS patches to apply"));
}

TEST_F(OsPatchManagerTest, QaFailFilesForceFailuresInTheInternalEnvironmentOnly) {
  // Fail files are named <patch id>.apply.fail inside the QA folder derived from paths_.
  const auto folder = qa_custom_error::FailFilesDirectory(*paths_);
  test::WriteText(folder / "sec1.apply.fail", R"({"Errors": [{"code": "11", "key": "K", "message": "qa1"}]})");
  // Code "0" forces no failure: sec2 is still reported installed below.
  test::WriteText(folder / "sec2.apply.fail", R"({"Errors": [{"code": "0", "message": "qa ok"}]})");
  source_->applyFunction = InstallsOsPatches();

  // Outside the internal environment the files are ignored, and both patches install normally.
  auto reports = Manager()->Apply(config_);
  EXPECT_EQ(Statuses(reports.applyReport), (std::map<std::string, int>{{"sec1", kInstalled}, {"sec2", kInstalled}}));

  settings_->internalEnvironment = true;
  LogCapture log;
  reports = Manager()->Apply(config_);
  // Both patches that have a fail file are withheld from the source, even sec2, whose file holds
  // code 0.
  EXPECT_TRUE(source_->applyCalls.back().empty());
  // sec1 takes its code and message from the file, with the string "11" parsed to 11.
  EXPECT_EQ(Statuses(reports.applyReport), (std::map<std::string, int>{{"sec1", kFailed}, {"sec2", kInstalled}}));
  for (const auto& entry : reports.applyReport.payload) {
    if (entry.patch.id == "sec1") {
      EXPECT_EQ(entry.error, PatchError(11, "qa1"));
    }
  }
  EXPECT_TRUE(log.Contains("Checking QA fail files for OS patches"));
  EXPECT_TRUE(log.Contains("OS patch apply was failed by QA (only one error can be specified)!  | sec1 patch "
                           "error[code: 11, key: K, message: qa1]"));

  // The source's own result for a QA-failed patch wins.
  source_->applyFunction = [](const std::vector<OSPatchReportEntry>&) {
    // The source again receives an empty list here, but answers for sec1 anyway.
    OSApplyResult result;
    result.payload.try_emplace("sec1", MakeOsPatch("sec1", 1), PatchError(0, ""));
    return result;
  };
  reports = Manager()->Apply(config_);
  EXPECT_EQ(Statuses(reports.applyReport).at("sec1"), kInstalled);
}

TEST_F(OsPatchManagerTest, ExceptionsOfTheSourceAreCaught) {
  // The pre-apply scan has already run, so the scan report keeps its four patches while the apply
  // report takes code 1 and the exception's message.
  source_->applyFunction = [](const std::vector<OSPatchReportEntry>&) -> OSApplyResult {
    throw std::runtime_error("source exploded");
  };
  LogCapture log;
  auto reports = Manager()->Apply(config_);
  EXPECT_EQ(reports.applyReport.code, 1);
  EXPECT_EQ(reports.applyReport.message, "source exploded");
  EXPECT_EQ(reports.scanReport.payload.size(), 4u);
  EXPECT_TRUE(log.Contains("OS apply failed. Error: [source exploded]"));

  // Only Scan is overridden. Reassigning source_ affects only managers built afterwards.
  class ThrowingSource : public test::FakeOSPatcher {
    OSScanResult Scan() override { throw std::runtime_error("scan exploded"); }
  };
  source_ = std::make_shared<ThrowingSource>();
  const auto scan = Manager()->Scan(config_);
  EXPECT_EQ(scan.code, 1);
  EXPECT_EQ(scan.message, "scan exploded");
  EXPECT_TRUE(log.Contains("Scan failed. Error: [scan exploded]"));
}

TEST(OsApplyReport, EmptyResultsLogAndGiveNoEntries) {
  LogCapture log;
  // BuildApplyReport is a free function. Empty source results give no entries, and a log line
  // instead of an error.
  EXPECT_TRUE(os_patch_manager::BuildApplyReport({}).empty());
  EXPECT_TRUE(log.Contains("OS apply with no patches to report"));
}

}  // namespace
}  // namespace halvo
