// Whole runs of the real binary: reports, result files, the database import, the log's
// identification lines, the provider map, the watchdog and the start-up delay.
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utility/sha256_validator.h"
#include "support/e2e_data.h"
#include "support/halvo_fixture.h"
#include "support/test_files.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ReadText;

// The message each report object carries when the program cannot open its parameters storage; the
// tests that run without a database expect it word for word.
constexpr const char* kOpenFailed = "Failed to open parameters storage.";

// The whole error object is compared, so the code and the message must both match and no other
// field may be present.
Json OpenError() { return Json{{"code", 1}, {"message", kOpenFailed}}; }

// Line numbers of the fragments in the log, in the order given; -1 for a missing one.
std::vector<long> LineOf(const std::string& log, const std::vector<std::string>& fragments) {
  std::vector<long> result;
  for (const auto& fragment : fragments) {
    const auto at = log.find(fragment);
    // The line number is the count of newlines before the first match, so a fragment on the first
    // line gives 0. Example: in "a\nb\nc" the fragment "c" is at offset 4, two newlines come
    // before it, and the result is 2.
    result.push_back(at == std::string::npos ? -1 : static_cast<long>(std::count(log.begin(), log.begin() + at, '\n')));
  }
  return result;
}

// Run, WriteFile, QueryRows and the roots root_, dataRoot_, lockDir_, runDir_ and drive_ all come
// from HalvoFixture, since this class adds nothing.
class ProgramE2ETest : public HalvoFixture {};

TEST_F(ProgramE2ETest, WithoutADatabaseEveryReportObjectCarriesTheStorageError) {
  // A command and the report objects its result must hold.
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::string> reportObjects;
  };
  const Row rows[] = {
      {{"scan"}, {"patch_download_report", "patch_scan_report"}},
      {{"apply"}, {"patch_apply_report", "patch_scan_report"}},
      {{"download"}, {"patch_download_report"}},
      {{"upgrade"}, {"patch_upgrade_report"}},
      {{"os-scan"}, {"os_patch_scan_report"}},
      {{"os-apply"}, {"os_patch_apply_report", "os_patch_scan_report"}},
  };
  for (const auto& row : rows) {
    auto arguments = row.arguments;
    // A fixed --mon-time makes monTime predictable. --no-parent keeps the watchdog out of the run,
    // as the watchdog test below shows.
    arguments.insert(arguments.end(), {"--no-parent", "--mon-time", "42"});
    const auto run = Run(arguments);
    ASSERT_EQ(run.exitCode, 0) << row.arguments[0] << "\n" << run.log;
    ASSERT_TRUE(run.result.has_value()) << row.arguments[0];
    const auto& result = *run.result;
    EXPECT_EQ(result["monTime"], 42);
    EXPECT_TRUE(result["distress_signals"].is_null()) << result.dump();
    // The two fixed keys are monTime and distress_signals, so "scan" must give exactly 4 keys, and
    // any extra report object fails the test.
    EXPECT_EQ(result.size(), 2 + row.reportObjects.size()) << result.dump();
    for (const auto& object : row.reportObjects) {
      EXPECT_EQ(result[object]["error"], OpenError()) << row.arguments[0] << " " << object;
    }
  }
}

TEST_F(ProgramE2ETest, ClearingTheCacheNeedsNoPolicy) {
  // Plain download in the first test reports the storage error. With --clear-cache the download
  // report instead holds zero counts and no error key. The text comparison also fixes alphabetical
  // key order and two-space indentation.
  const auto run = Run({"download", "--clear-cache", "--no-parent", "--mon-time", "7"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  EXPECT_EQ(run.resultText, R"({
  "distress_signals": null,
  "monTime": 7,
  "patch_download_report": {
    "data": {
      "deleted": 0,
      "failed": 0,
      "succeeded": 0
    }
  }
})");
}

TEST_F(ProgramE2ETest, AListWhereNothingIsFoundHasNoProducts) {
  // A negative --mon-time is accepted and echoed unchanged. products must be an empty array, not
  // null or absent.
  const auto run = Run({"list", "--no-parent", "--mon-time", "-5"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  EXPECT_EQ(run.resultText, R"({
  "distress_signals": null,
  "monTime": -5,
  "products": []
})");
}

TEST_F(ProgramE2ETest, MonTimeZeroIsTheTimeOfTheRun) {
  // Whole seconds are taken before and after the run, so the monTime the program fills in must
  // fall within [before, after].
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto run = Run({"scan", "--no-parent"});
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(run.result.has_value());
  EXPECT_GE((*run.result)["monTime"].get<std::int64_t>(), before);
  EXPECT_LE((*run.result)["monTime"].get<std::int64_t>(), after);
}

TEST_F(ProgramE2ETest, ScanImportsThePolicyOnTheWayAndWalksEveryEngineOfTheMap) {
  // The run must store this policy in the patching database before it scans.
  const auto policy = WriteFile(root_ / "policy.json", kEmptyProductPolicy);
  const auto run = Run({"scan", "-p", policy.string(), "--no-parent", "--mon-time", "3"});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(fs::exists(run.patchingDb));
  // There must be one row: the policy text unchanged, and its hash computed with the test division
  // id as the second argument.
  const auto stored = QueryRows(run.patchingDb, "SELECT policy_json, policy_hash FROM THIRD_PARTY_POLICY");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], kEmptyProductPolicy);
  EXPECT_EQ(stored[0][1], sha256_validator::StringSha256(kEmptyProductPolicy, kTestDivisionId));
  ASSERT_TRUE(run.result.has_value());
  // A policy with no products gives an empty scan data array and zero download counts.
  EXPECT_EQ((*run.result)["patch_scan_report"], Json({{"data", Json::array()}}));
  EXPECT_EQ((*run.result)["patch_download_report"],
            Json({{"data", {{"deleted", 0}, {"failed", 0}, {"succeeded", 0}}}}));
  // Both providers of the default map log that they had nothing to scan, each under the case the
  // log uses for it.
  EXPECT_NE(run.log.find("No patches to scan with provider [opswat]"), std::string::npos);
  EXPECT_NE(run.log.find("No patches to scan with provider [CATALOG]"), std::string::npos);
}

TEST_F(ProgramE2ETest, OsCommandsWithAConfigurationButNoPatchSourceEndInAnOrderlyReport) {
  const auto config = WriteFile(root_ / "os-config.json", R"({"config": {"controlPatchManagement": {"updateConfig":
      {"securityUpdateCritical": "approved", "securityUpdateUnassigned": "manual"}}}})");
  // This is the error reported when the machine has no OS patch source. The scan report still
  // carries an empty data array beside it.
  const Json noSource = {{"code", 27}, {"message", "No OS patch source is available on this system."}};
  for (const char* command : {"os-scan", "os-apply"}) {
    const auto run = Run({command, "-c", config.string(), "--no-parent", "--mon-time", "1"});
    ASSERT_EQ(run.exitCode, 0) << command << "\n" << run.log;
    ASSERT_TRUE(run.result.has_value());
    EXPECT_EQ((*run.result)["os_patch_scan_report"], Json({{"data", Json::array()}, {"error", noSource}})) << command;
  }
  // After both commands ran with the same configuration file, the table holds one row.
  EXPECT_EQ(QueryRows(dataRoot_ / "storage" / "keltormm_halvo_patching.db3", "SELECT count(*) FROM OS_PATCHING_CONFIG"),
            std::vector<std::vector<std::string>>{{"1"}});
}

// Every path below the folders the program writes to, with its mode.
std::map<fs::path, mode_t> ModesBelow(const std::vector<fs::path>& folders) {
  // lstat records a symbolic link's own mode rather than its target's. A folder that does not
  // exist sets error and yields nothing, and an error part way through keeps what was already
  // collected.
  std::map<fs::path, mode_t> modes;
  for (const auto& folder : folders) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) == 0) modes[it->path()] = info.st_mode;
    }
  }
  return modes;
}

// A run started with umask 000 must still create nothing that others may write to: no folder,
// no result, database, log or lock file.
TEST_F(ProgramE2ETest, NothingTheRunCreatesIsWritableByOthersWhateverTheUmask) {
  const auto policy = WriteFile(root_ / "policy.json", kEmptyProductPolicy);
  // The modes are recorded before the run so that only the paths it creates are checked.
  const std::vector<fs::path> folders = {dataRoot_, lockDir_, runDir_};
  const auto before = ModesBelow(folders);
  // With mask 0, a file created with mode 0666 or a folder with 0777 would be writable by group
  // and others. The mask is restored right after the run so later code keeps the original.
  const mode_t savedMask = ::umask(0);
  const auto run = Run({"scan", "-p", policy.string(), "--no-parent", "--mon-time", "3"});
  ::umask(savedMask);
  ASSERT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result.has_value());
  std::size_t created = 0;
  for (const auto& [path, mode] : ModesBelow(folders)) {
    // Links are skipped because their mode bits say nothing about their target.
    if (before.contains(path) || S_ISLNK(mode)) continue;
    ++created;
    // Only the group-write and other-write bits must be clear. The octal output shows all
    // permission bits, including setuid, setgid and sticky.
    EXPECT_EQ(mode & (S_IWGRP | S_IWOTH), 0u) << path << " has mode " << std::oct << (mode & 07777);
  }
  // More than 3 new paths are required, so an empty loop cannot pass.
  EXPECT_GT(created, 3u) << "the run made its folders and files";
}

TEST_F(ProgramE2ETest, AFailedImportEndsWithExitOneAndNoResult) {
  const auto run = Run({"scan", "-p", (root_ / "missing.json").string(), "--no-parent"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(fs::exists(dataRoot_ / "jsonoutput" / "Halvo-scan-output.json"));
  // The program logs "Result: '" before saving, as the identification test shows, so a failed
  // import stops before either step.
  EXPECT_EQ(run.log.find("Result: '"), std::string::npos);
}

// The agent reads exit 0 as "this run's result is there": a result file that cannot be written
// (here jsonoutput is a file, not a folder) ends the run with exit 1.
TEST_F(ProgramE2ETest, AResultFileThatCannotBeWrittenEndsWithExitOne) {
  // A regular file at the jsonoutput path makes creating the result file below it fail with "Not a
  // directory".
  WriteFile(dataRoot_ / "jsonoutput", "not a folder");
  const auto run = Run({"list", "--no-parent"});
  EXPECT_EQ(run.exitCode, 1) << run.log;
  // The result is still logged, because logging comes before saving.
  EXPECT_NE(run.log.find("Result: '"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("Failed to save result in '" + (dataRoot_ / "jsonoutput" / "Halvo-list-output.json").string() +
                         "': Not a directory"),
            std::string::npos)
      << run.log;
  // The blocking file must be left as it was.
  EXPECT_EQ(ReadText(dataRoot_ / "jsonoutput"), "not a folder");
}

// Under a file-size limit (ulimit -f) no write ends the run by SIGXFSZ: each fails as on a full
// disk. With a limit of 0 nothing can be written, the result file included, so the run ends
// with exit 1 and leaves no result.
TEST_F(ProgramE2ETest, AFileSizeLimitMakesWritesFailInsteadOfEndingTheRun) {
  // The shell sets a file-size limit of 0 and then execs the program, with the program and its
  // arguments as $0 and $@. The limit therefore applies to the program itself.
  launcher_ = {"/bin/sh", "-c", "ulimit -f 0 && exec \"$0\" \"$@\""};
  const auto run = Run({"download", "--clear-cache", "--no-parent"});
  // RunProcess reports -1 for an end by signal, so a run ended by SIGXFSZ would show -1 here, not
  // 1.
  EXPECT_EQ(run.exitCode, 1) << "not ended by a signal\n" << run.err;
  EXPECT_FALSE(run.timedOut);
  EXPECT_FALSE(run.result.has_value());
  EXPECT_EQ(run.log, "") << "the log could not be written either";
}

// The agent's install folder holds the engines, the CA bundle and the FIPS configuration: a
// Location that names a folder that is not there is told once, at start.
TEST_F(ProgramE2ETest, ALocationNamingAMissingFolderIsWarnedAtStart) {
  // The first run uses the fixture's own Location and must not warn.
  const std::string warning = "The agent's install folder [";
  const auto present = Run({"list", "--no-parent"});
  ASSERT_EQ(present.exitCode, 0) << present.log;
  EXPECT_EQ(present.log.find(warning), std::string::npos) << present.log;

  // The Windows-style path is expected to map below drive_, as the expected line shows.
  SetRootValue("Location", R"(C:\Program Files\Gone Agent)");
  // Clearing the logs leaves only the second run's lines to search.
  fs::remove_all(dataRoot_ / "logs");
  const auto missing = Run({"list", "--no-parent"});
  ASSERT_EQ(missing.exitCode, 0) << missing.log;
  const std::string line = warning + R"(C:\Program Files\Gone Agent] names the folder [)" +
                           (drive_ / "Program Files" / "Gone Agent").string() + "], which is not an existing folder";
  const auto at = missing.log.find(line);
  ASSERT_NE(at, std::string::npos) << missing.log;
  // A second search after the first hit proves the warning appears exactly once.
  EXPECT_EQ(missing.log.find(warning, at + 1), std::string::npos) << "one line";
  // "FIPS Module" is one of the start lines, so the warning must come before it.
  EXPECT_LT(at, missing.log.find("FIPS Module")) << "at start";
}

TEST_F(ProgramE2ETest, TheLogOpensWithTheRunsIdentificationLines) {
  const auto run = Run({"scan", "--no-parent", "--mon-time", "9"});
  ASSERT_EQ(run.exitCode, 0);
  const auto resultFile = (dataRoot_ / "jsonoutput" / "Halvo-scan-output.json").string();
  // The order of these lines matters. Each argument in Call is followed by a space. DivisionUID
  // shows only the id's first eight characters and an ellipsis.
  const std::vector<std::string> lines = {
      "Call = [" + program_.string() + " scan --no-parent --mon-time 9 ]",
      "Version = [14.0.5955.0] (f6fed07)",
      "DivisionUID = [e2e-divi\u2026]",
      "StoragePath = [" + (dataRoot_ / "storage" / "keltormm_halvo_patching.db3").string() + "]",
      "FIPS Module is not enabled",
      "Result: '{",
      "Saving result in '" + resultFile + "'",
  };
  // LineOf gives -1 for a missing fragment, so the >= 0 check catches absence. The > check
  // requires each fragment to be on a later line than the one before.
  const auto at = LineOf(run.log, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(at[i], 0) << lines[i] << "\n" << run.log;
    if (i > 0) {
      EXPECT_GT(at[i], at[i - 1]) << lines[i];
    }
  }
  EXPECT_EQ(run.log.find(std::string(kTestDivisionId)), std::string::npos) << "the division id is not logged in full";
}

TEST_F(ProgramE2ETest, TheProviderMapFollowsTheCommandAndItsOptions) {
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::string> engines;  // in creation order
  };
  // apply with --install-as-user makes neither winget nor keltowpm, even when they are enabled.
  // upgrade makes only winget, and only when it is enabled. os-scan makes no engine.
  const Row rows[] = {
      {{"scan"}, {"opswat", "catalog"}},
      {{"scan", "--enable-winget"}, {"opswat", "winget", "catalog"}},
      {{"scan", "--enable-keltowpm", "--enable-winget"}, {"opswat", "keltowpm", "winget", "catalog"}},
      {{"apply", "--install-as-user", "--enable-winget", "--enable-keltowpm"}, {"opswat", "catalog"}},
      {{"upgrade"}, {}},
      {{"upgrade", "--enable-winget"}, {"winget"}},
      {{"os-scan"}, {}},
  };
  // Each engine names itself when it is constructed.
  const std::regex engineLine(R"(\[([a-z]+)\] patcher was constructed)");
  for (const auto& row : rows) {
    auto arguments = row.arguments;
    arguments.push_back("--no-parent");
    const auto run = Run(arguments);
    EXPECT_EQ(run.exitCode, 0) << row.arguments[0] << "\n" << run.err << run.log;
    std::vector<std::string> made;
    for (std::sregex_iterator it(run.log.begin(), run.log.end(), engineLine), end; it != end; ++it) {
      // Capture group 1 is the lower-case engine name in the order the engines were logged.
      made.push_back((*it)[1].str());
    }
    // Each engine is made once; a failing operation repeats its name in the report only.
    EXPECT_EQ(made, row.engines) << row.arguments[0] << " " << row.arguments.size();
    // Clearing the logs leaves the next row's log with only its own lines.
    fs::remove_all(dataRoot_ / "logs");
  }
}

TEST_F(ProgramE2ETest, TheWatchdogFollowsTheAgent) {
  {
    // While the started agent lives, the run logs the watchdog starting and stopping and never
    // reports the agent offline.
    const auto agent = StartAgent();
    const auto run = Run({"list"});
    EXPECT_NE(run.log.find("Watchdog Initialized"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Watchdog was stopped"), std::string::npos);
    EXPECT_EQ(run.log.find("Agent has gone offline"), std::string::npos);
    fs::remove_all(dataRoot_ / "logs");
  }
  {
    auto agent = StartAgent();
    // The holder ends before the run starts, so the watchdog reports the agent offline.
    agent->Die();
    const auto run = Run({"list"});
    EXPECT_NE(run.log.find("Agent has gone offline"), std::string::npos) << "holder died\n" << run.log;
    fs::remove_all(dataRoot_ / "logs");
  }
  // With the lock folder gone there is no lock file at all, and that too reads as offline.
  fs::remove_all(lockDir_);
  {
    const auto run = Run({"list"});
    EXPECT_NE(run.log.find("Agent has gone offline"), std::string::npos) << "no lock file\n" << run.log;
    fs::remove_all(dataRoot_ / "logs");
  }
  {
    // With --no-parent no watchdog line appears at all.
    const auto run = Run({"list", "--no-parent"});
    EXPECT_EQ(run.log.find("Watchdog"), std::string::npos);
    EXPECT_EQ(run.log.find("Agent has gone offline"), std::string::npos);
  }
}

TEST_F(ProgramE2ETest, TheStartUpDelayAppliesOnlyInTheInternalEnvironment) {
  // Outside an internal environment a long delay is ignored: the run ends well within its limit.
  SetAgentValue("HalvoStartupDelaySimulatedSecs", 600);
  const auto outside = Run({"list", "--no-parent"}, std::chrono::seconds(60));
  EXPECT_FALSE(outside.timedOut);
  EXPECT_EQ(outside.exitCode, 0);

  constexpr int kDelay = 2;
  // The delay is measured on the steady clock, so a change of the wall clock cannot shorten it.
  MakeInternalEnvironment(kDelay);
  const auto start = std::chrono::steady_clock::now();
  const auto inside = Run({"list", "--no-parent"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(kDelay));
  EXPECT_EQ(inside.exitCode, 0);
}

}  // namespace
}  // namespace halvo::e2e
