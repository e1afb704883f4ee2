// The log folder across runs of the real binary: each run opens a file of its own and closes it
// without rotating, and the folder still keeps at most 40 files and 15,000,000 bytes of them; a
// file that a run still writes is never removed by another, and no run waits for the folder's turn
// past its bound.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_fixture.h"
#include "common/logger/log_file_rotation.h"
#include "support/child_process.h"
#include "support/engine_standins.h"
#include "support/exclusive_lock.h"
#include "support/halvo_fixture.h"
#include "support/test_files.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

class LogLimitsE2ETest : public HalvoFixture {
 protected:
  fs::path LogFolder() const { return dataRoot_ / "logs" / "Halvo"; }

  // A log file of an earlier run, written minutesAgo minutes ago; sparse when large.
  fs::path PlaceEarlierLog(int counter, int minutesAgo, std::uintmax_t size = 0) {
    fs::create_directories(LogFolder());
    const auto path = LogFolder() / fmt::format("kelto_halvo.log_20250101T10.00.00.{}.log", counter);
    std::ofstream(path) << "10:00:00.000 I earlier run\n";
    if (size > 0) fs::resize_file(path, size);
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
    return path;
  }

  // The program's log files, by name.
  std::vector<std::string> ProgramLogs() const {
    static const std::regex pattern(R"(kelto_halvo\.log_\d{8}T\d{2}\.\d{2}\.\d{2}\.\d+\.log)");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(LogFolder())) {
      const auto name = entry.path().filename().string();
      if (std::regex_match(name, pattern)) names.push_back(name);
    }
    return names;
  }

  // The source locations of the lines of one log file, in order: what a run logged, without its
  // times and thread ids.
  static std::vector<std::string> LoggedLocations(const fs::path& log) {
    static const std::regex line(R"(^\d{2}:\d{2}:\d{2}\.\d{3} [A-Z] .*? \[ *([^\]]+)\] )");
    std::vector<std::string> locations;
    std::ifstream in(log);
    for (std::string text; std::getline(in, text);) {
      std::smatch match;
      if (std::regex_search(text, match, line)) locations.push_back(match[1]);
    }
    return locations;
  }

  // The program's log file that the given earlier listing did not have.
  fs::path NewProgramLog(const std::vector<std::string>& before) const {
    for (const auto& name : ProgramLogs()) {
      if (std::find(before.begin(), before.end(), name) == before.end()) return LogFolder() / name;
    }
    return {};
  }

  // Runs with every run's time measured.
  HalvoRun TimedRun(const std::vector<std::string>& arguments, std::chrono::steady_clock::duration& took) {
    const auto start = std::chrono::steady_clock::now();
    auto run = Run(arguments, kTurnWaitAndMargin + std::chrono::seconds(30));
    took = std::chrono::steady_clock::now() - start;
    return run;
  }

  // What a run may take when the folder's turn never comes: the bound it waits for it, and a margin
  // below that bound again, so that a run that waits twice shows.
  static constexpr auto kTurnWaitAndMargin = logger::kPrunersTurnWait + std::chrono::seconds(4);
};

TEST_F(LogLimitsE2ETest, ARunLeavesAtMostFortyLogFilesTheNewestKept) {
  std::vector<fs::path> earlier;
  for (int i = 0; i < 45; ++i) earlier.push_back(PlaceEarlierLog(i + 1, 60 - i));
  fs::create_directories(LogFolder());
  std::ofstream(LogFolder() / "notes.log") << "not a log file of the program\n";

  const auto run = Run({"list", "--no-parent"});
  ASSERT_EQ(run.exitCode, 0) << run.log;

  EXPECT_EQ(ProgramLogs().size(), 40u) << fmt::format("{}", fmt::join(ProgramLogs(), "\n"));
  for (std::size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(fs::exists(earlier[i]), i >= 6) << earlier[i].filename();
  const auto names = ProgramLogs();
  const auto ownFile = std::find_if(names.begin(), names.end(), [](const std::string& name) {
    return name.ends_with(".46.log");
  });
  ASSERT_NE(ownFile, names.end()) << "the run's own file, its counter after the highest found";
  EXPECT_NE(run.log.find("Result: '"), std::string::npos);
  EXPECT_TRUE(fs::exists(LogFolder() / "notes.log"));
}

TEST_F(LogLimitsE2ETest, LogFilesOfEarlierRunsBeyondTheTotalSizeArePruned) {
  // 18,000,000 bytes left by earlier runs (one of them wrote a lot).
  const auto oldest = PlaceEarlierLog(1, 30, 6'000'000);
  const auto middle = PlaceEarlierLog(2, 20, 6'000'000);
  const auto newest = PlaceEarlierLog(3, 10, 6'000'000);

  const auto run = Run({"list", "--no-parent"});
  ASSERT_EQ(run.exitCode, 0);

  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest));
  std::uintmax_t total = 0;
  for (const auto& name : ProgramLogs()) total += fs::file_size(LogFolder() / name);
  EXPECT_LE(total, 15'000'000u);
  EXPECT_EQ(ProgramLogs().size(), 3u) << "the run's own file and the two newest of the earlier runs";
}

// Runs started together, each pruning the folder of the earlier runs' files as it starts: a file
// that one run removed is gone for the others, not held, and a run that appends to the file of
// another (they start within the same second) leaves no place empty for a file of its own. So the
// runs together leave at least the 40 files of the limit, the newest of the earlier runs among them.
TEST_F(LogLimitsE2ETest, RunsStartedTogetherLeaveTheFolderAtLeastAtItsLimit) {
  struct Row {
    int earlierFiles;
    int runs;
  } rows[] = {{2000, 2}, {45, 8}};
  // Written once: runs beside each other must not read it half-written.
  writeRegistryBeforeRuns_ = false;
  WriteFile(drive_ / "Windows" / "registry.json", registry_.dump(2));
  for (const auto& row : rows) {
    fs::remove_all(LogFolder());
    std::vector<fs::path> earlier;
    for (int i = 0; i < row.earlierFiles; ++i) earlier.push_back(PlaceEarlierLog(i + 1, row.earlierFiles + 10 - i));
    const auto what = fmt::format("{} earlier files, {} runs", row.earlierFiles, row.runs);

    // Every run is started before any is waited for.
    std::vector<std::unique_ptr<InteractiveProcess>> runs;
    for (int i = 0; i < row.runs; ++i) {
      runs.push_back(std::make_unique<InteractiveProcess>(
          std::vector<std::string>{program_.string(), "list", "--no-parent"}, Environment()));
    }
    for (auto& run : runs) EXPECT_EQ(run->Wait(), 0) << what;

    const auto names = ProgramLogs();
    EXPECT_GE(names.size(), 40u) << what << "\n" << fmt::format("{}", fmt::join(names, "\n"));
    // The oldest went first: no earlier file is left while a newer one is gone.
    const auto exists = [](const fs::path& log) { return fs::exists(log); };
    EXPECT_TRUE(std::all_of(std::find_if(earlier.begin(), earlier.end(), exists), earlier.end(), exists)) << what;
  }
}

// Another process holds the log folder's lock for as long as the run goes on: the run waits for
// the folder's turn no longer than its bound, then goes on. It exits 0 with its result file and
// its whole log, and removes no file. Once the lock is gone, the next run brings the folder back to
// its limits.
TEST_F(LogLimitsE2ETest, ARunWhoseLogFolderIsLockedGoesOnPastTheBoundAndRemovesNothing) {
  // A run before, so that the two runs below find the data root alike and log alike.
  ASSERT_EQ(Run({"list", "--no-parent"}).exitCode, 0);
  fs::remove_all(LogFolder());
  std::vector<fs::path> earlier;
  for (int i = 0; i < 45; ++i) earlier.push_back(PlaceEarlierLog(i + 1, 60 - i));
  const auto earlierNames = ProgramLogs();
  test::ExclusiveLock lock(LogFolder());
  ASSERT_TRUE(lock.Locked());

  std::chrono::steady_clock::duration took{};
  const auto locked = TimedRun({"list", "--no-parent"}, took);
  const auto lockedLog = NewProgramLog(earlierNames);
  lock.Release();
  ASSERT_FALSE(locked.timedOut) << "the run waited for the folder's turn without end";
  ASSERT_EQ(locked.exitCode, 0) << locked.log;
  EXPECT_LT(took, kTurnWaitAndMargin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_TRUE(locked.result.has_value()) << "no result file";
  for (const auto& file : earlier) EXPECT_TRUE(fs::exists(file)) << file.filename() << " was removed without the turn";
  ASSERT_EQ(ProgramLogs().size(), 46u);

  // A second later, so that the next run opens a file of its own rather than continuing this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto before = ProgramLogs();
  const auto next = Run({"list", "--no-parent"});
  ASSERT_EQ(next.exitCode, 0) << next.log;
  EXPECT_EQ(ProgramLogs().size(), 40u) << fmt::format("{}", fmt::join(ProgramLogs(), "\n"));
  for (std::size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(fs::exists(earlier[i]), i >= 7) << earlier[i].filename();
  ASSERT_TRUE(fs::exists(lockedLog));
  // The same command on the same data: the run that waited logged every line the next one did.
  const auto lines = LoggedLocations(lockedLog);
  EXPECT_EQ(lines, LoggedLocations(NewProgramLog(before)));
  EXPECT_GT(lines.size(), 10u);
}

// A run stopped while it holds the folder's turn (here amid pruning 30,000 files of earlier runs)
// holds a later run up no longer than the bound; that run removes nothing without the turn.
TEST_F(LogLimitsE2ETest, ARunStoppedWhileItPrunesHoldsNoOtherRunUpPastTheBound) {
  // Written once: runs beside each other must not read it half-written.
  writeRegistryBeforeRuns_ = false;
  WriteFile(drive_ / "Windows" / "registry.json", registry_.dump(2));
  const auto stateOf = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
  };
  // The stopped run is caught holding the turn: stopped, and the folder cannot be locked.
  std::unique_ptr<InteractiveProcess> stopped;
  for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
    fs::remove_all(LogFolder());
    for (int i = 0; i < 30'000; ++i) PlaceEarlierLog(i + 1, 30'010 - i);
    auto pruning = std::make_unique<InteractiveProcess>(
        std::vector<std::string>{program_.string(), "list", "--no-parent"}, Environment());
    for (;;) {
      ::kill(pruning->Pid(), SIGSTOP);
      char state = '?';
      while ((state = stateOf(pruning->Pid())) != 'T' && state != 't' && state != 'Z') std::this_thread::yield();
      if (state == 'Z') break;  // it ended before it was caught: the next attempt
      if (const test::ExclusiveLock probe(LogFolder()); !probe.Locked()) {
        stopped = std::move(pruning);
        break;
      }
      ::kill(pruning->Pid(), SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(stopped) << "no run was caught while it held the folder's turn";

  const auto before = ProgramLogs();
  std::chrono::steady_clock::duration took{};
  const auto later = TimedRun({"list", "--no-parent"}, took);
  ASSERT_FALSE(later.timedOut) << "the run waited for the stopped one without end";
  EXPECT_EQ(later.exitCode, 0);
  EXPECT_LT(took, kTurnWaitAndMargin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(later.result.has_value()) << "no result file";
  const auto after = ProgramLogs();
  EXPECT_EQ(after.size(), before.size() + 1) << "the later run's own file, and no file removed";
}

// Children started while this lives run on one processor of those the test may use, as on a
// busy machine: each run is often held off it midway through what it does.
class OneProcessorForChildren {
 public:
  OneProcessorForChildren() {
    CPU_ZERO(&all_);
    if (::sched_getaffinity(0, sizeof all_, &all_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    set_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneProcessorForChildren() {
    if (set_) ::sched_setaffinity(0, sizeof all_, &all_);
  }
  OneProcessorForChildren(const OneProcessorForChildren&) = delete;
  OneProcessorForChildren& operator=(const OneProcessorForChildren&) = delete;

 private:
  cpu_set_t all_;
  bool set_ = false;
};

// Another process holds the folder's turn and empties the folder as fast as it can, in no order,
// while runs that missed the turn start their logs: files vanish between a run's listing of the
// folder and its look at each of them. Each run starts its log all the same and ends as it would
// alone, with its result file and its result in its log.
TEST_F(LogLimitsE2ETest, RunsThatMissedTheTurnStartTheirLogsWhileAnotherProcessEmptiesTheFolder) {
  constexpr int kEarlierFiles = 100'000;
  constexpr int kRuns = 8;
  constexpr int kRounds = 2;
  // Written once: runs beside each other must not read it half-written.
  writeRegistryBeforeRuns_ = false;
  WriteFile(drive_ / "Windows" / "registry.json", registry_.dump(2));
  const auto result = dataRoot_ / "jsonoutput" / "Halvo-list-output.json";
  for (int round = 0; round < kRounds; ++round) {
    fs::remove_all(LogFolder());
    fs::remove(result);
    fs::create_directories(LogFolder());
    std::vector<fs::path> earlier;
    for (int i = 0; i < kEarlierFiles; ++i) {
      earlier.push_back(LogFolder() / fmt::format("kelto_halvo.log_20250101T10.00.00.{}.log", i + 1));
      const int fd = ::open(earlier.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    std::shuffle(earlier.begin(), earlier.end(), std::mt19937(20261217 + round));
    test::ExclusiveLock turn(LogFolder());
    ASSERT_TRUE(turn.Locked());

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<InteractiveProcess>> runs;
    {
      const OneProcessorForChildren oneProcessor;
      for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_unique<InteractiveProcess>(
            std::vector<std::string>{program_.string(), "list", "--no-parent"}, Environment()));
      }
    }
    // From a little before the runs give up their wait for the turn.
    std::jthread emptying([&](std::stop_token stop) {
      std::this_thread::sleep_until(start + logger::kPrunersTurnWait - std::chrono::milliseconds(300));
      for (std::size_t i = 0; i < earlier.size() && !stop.stop_requested(); ++i) ::unlink(earlier[i].c_str());
    });
    std::vector<int> exits;
    for (auto& run : runs) exits.push_back(run->Wait());
    emptying.request_stop();
    emptying.join();
    turn.Release();

    const auto what = fmt::format("round {}", round + 1);
    EXPECT_EQ(exits, std::vector<int>(kRuns, 0)) << what;
    const auto resultText = test::ReadText(result);
    EXPECT_TRUE(nlohmann::json::parse(resultText, nullptr, false).is_object()) << what << ": no result file";
    // Runs that start in the same second may share a file.
    int results = 0;
    for (const auto& name : ProgramLogs()) {
      if (name.starts_with("kelto_halvo.log_20250101T10.00.00.")) continue;
      const auto text = test::ReadText(LogFolder() / name);
      for (auto at = text.find("Result: '"); at != std::string::npos; at = text.find("Result: '", at + 1)) ++results;
    }
    EXPECT_EQ(results, kRuns) << what;
  }
}

// One catalog patch whose detect run waits until the test lets it go, so that a scan stays under
// way while other runs come and go.
class LongRunLogE2ETest : public LogLimitsE2ETest {
 protected:
  void SetUp() override {
    LogLimitsE2ETest::SetUp();
    InstallPowerShell(drive_);
    SetAgentValue("CatalogArchiveKey", test::catalog_fixture::kTestArchiveKey);
    const std::string definition = fmt::format("detect=7\ndetect_wait={}\nrecord={}\n", Gate().string(),
                                               Detected().string());
    test::catalog_fixture::WriteCatalog(
        drive_ / "ProgramData/KeltoRMMAgent",
        {.script = test::ReadText(fs::path(HALVO_CATALOG_STANDIN_DIR) / "kelto-catalog.ps1"),
         .definitions = {{"cat-1", definition}}},
        test::catalog_fixture::kTestArchiveKey);
    policy_ = WriteFile(root_ / "policy.json", R"({"products": [{"productUid": "prod-tool", "vendorName": "Vendor",
      "productName": "Tool", "libraryProductId": "Kelto.Vendor.Tool",
      "rules": {"critical": "auto", "recommended": "auto", "install": "install"},
      "patches": [{"libraryName": "CATALOG", "uid": "cat-1", "patchType": "installer", "version": "2.0",
                   "impact": "critical", "title": "Vendor Tool", "releaseDate": "2024-06-01",
                   "architecture": "x64"}]}]})");
  }
  void TearDown() override {
    OpenGate();  // a scan still waiting ends
    LogLimitsE2ETest::TearDown();
  }

  fs::path Gate() const { return root_ / "detect-gate"; }
  fs::path Detected() const { return root_ / "detect-started"; }
  void OpenGate() { std::ofstream(Gate()) << "go\n"; }
  // Whether the scan's detect run has started (and now waits for the gate), within the run limit.
  bool WaitForDetect() const {
    const auto deadline = std::chrono::steady_clock::now() + kDefaultRunLimit;
    while (!fs::exists(Detected()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(Detected());
  }

  struct GateAtExit {
    LongRunLogE2ETest* test;
    ~GateAtExit() { test->OpenGate(); }
  };

  fs::path policy_;
};

// A scan still under way, 60 files of newer runs in the folder, and a `list` run beside it: the
// list run's pruning passes over the scan's file though it is the oldest, counts it, prunes the
// others down to the limits, and the scan's later lines land in its file.
TEST_F(LongRunLogE2ETest, AFileARunStillWritesIsKeptWithItsLastLines) {
  // Written once: runs beside each other must not read it half-written.
  writeRegistryBeforeRuns_ = false;
  WriteFile(drive_ / "Windows" / "registry.json", registry_.dump(2));
  HalvoRun scan;
  std::jthread scanning([&] { scan = Run({"scan", "--no-parent", "-p", policy_.string()}); });
  // On any way out the gate opens before the scan is waited for.
  const GateAtExit gateAtExit{this};
  ASSERT_TRUE(WaitForDetect()) << "the scan never reached its detect run";
  const auto scanFiles = ProgramLogs();
  ASSERT_EQ(scanFiles.size(), 1u) << fmt::format("{}", fmt::join(scanFiles, "\n"));
  const auto scanFile = LogFolder() / scanFiles.front();

  // Newer than anything the scan writes, whatever the clock does meanwhile.
  std::vector<fs::path> newer;
  for (int i = 0; i < 60; ++i) {
    newer.push_back(LogFolder() / fmt::format("kelto_halvo.log_20250101T10.00.00.{}.log", i + 1));
    std::ofstream(newer.back()) << "10:00:00.000 I a newer run\n";
    fs::last_write_time(newer.back(), fs::file_time_type::clock::now() + std::chrono::minutes(i + 1));
  }
  const auto list = Run({"list", "--no-parent"});
  ASSERT_EQ(list.exitCode, 0) << list.log;
  ASSERT_TRUE(fs::exists(scanFile)) << "the list run removed the file the scan writes";

  OpenGate();
  scanning.join();
  ASSERT_EQ(scan.exitCode, 0) << scan.log;
  ASSERT_TRUE(fs::exists(scanFile));
  const auto text = test::ReadText(scanFile);
  // Lines the scan wrote after the list run had ended.
  EXPECT_NE(text.find("Detect script: exit code: [7]"), std::string::npos) << text;
  EXPECT_NE(text.find("Result: '"), std::string::npos) << text;
  // The scan's file still counts toward the limits: the 22 oldest of the newer ones went, so that
  // with the list run's own file and the scan's the folder keeps 40.
  for (std::size_t i = 0; i < newer.size(); ++i) EXPECT_EQ(fs::exists(newer[i]), i >= 22) << newer[i].filename();
  EXPECT_EQ(ProgramLogs().size(), 40u) << fmt::format("{}", fmt::join(ProgramLogs(), "\n"));
}

}  // namespace
}  // namespace halvo::e2e
