#include "common/logger/log_file_rotation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/exclusive_lock.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using logger::LogFileEntry;
using logger::LogFolderLimits;

constexpr const char* kStampedPattern = "kelto_halvo.log_%Y%m%dT%H.%M.%S.%1N.log";

TEST(LogFileNames, MatchOnlyTheNamesThePatternGives) {
  struct Row {
    const char* pattern;
    const char* name;
    bool matches;
  } rows[] = {
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.1.log", true},
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.12345.log", true},
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03..log", false},     // no counter
      {kStampedPattern, "kelto_halvo.log_2026121T01.02.03.1.log", false},     // a short date
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.1.log.bak", false},  // more after it
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.1.txt", false},
      {kStampedPattern, "other.log_20261217T01.02.03.1.log", false},
      {kStampedPattern, "kelto_halvo.log", false},
      {"capture.log", "capture.log", true},
      {"capture.log", "capture.log1", false},
      {"app_%Y%m%d_%H%M%S.log", "app_20261217_010203.log", true},
      {"app_%Y%m%d_%H%M%S.log", "app_20261217_0102.log", false},
      {"100%%_%N.log", "100%_7.log", true},
      {"a_%Q.log", "a_x.log", false},  // a placeholder not known here matches nothing
  };
  for (const auto& row : rows) {
    EXPECT_EQ(logger::MatchesLogFileName(row.pattern, row.name), row.matches) << row.pattern << " / " << row.name;
  }
}

TEST(LogFileNames, GiveTheCounterOfTheName) {
  struct Row {
    const char* pattern;
    const char* name;
    std::optional<std::uint32_t> counter;
  } rows[] = {
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.12345.log", 12345},
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.007.log", 7},
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.4294967295.log", 4294967295u},
      {kStampedPattern, "kelto_halvo.log_20261217T01.02.03.4294967296.log", std::nullopt},  // past 32 bits
      {"100%%_%N.log", "100%_7.log", 7},
      {"app_%Y%m%d_%H%M%S.log", "app_20261217_010203.log", std::nullopt},
  };
  for (const auto& row : rows) {
    std::optional<std::uint32_t> counter;
    EXPECT_TRUE(logger::MatchesLogFileName(row.pattern, row.name, &counter)) << row.name;
    EXPECT_EQ(counter, row.counter) << row.name;
  }
}

std::vector<LogFileEntry> FilesOfSizes(std::initializer_list<std::uintmax_t> sizes) {
  std::vector<LogFileEntry> files;
  for (const auto size : sizes) files.push_back({fmt::format("f{}", files.size()), size});
  return files;
}

TEST(LogFileLimits, OldestGoFirstUntilEveryLimitHoldsAndTheNewestStays) {
  constexpr std::uintmax_t kPlenty = 1'000'000'000;
  const LogFolderLimits limits{3, 100, 50};
  struct Row {
    std::vector<LogFileEntry> files;
    std::uintmax_t freeBytes;
    std::size_t removed;
    const char* why;
  } rows[] = {
      {FilesOfSizes({}), kPlenty, 0, "no files"},
      {FilesOfSizes({10, 10, 10}), kPlenty, 0, "within every limit"},
      {FilesOfSizes({10, 10, 10, 10, 10}), kPlenty, 2, "too many files"},
      {FilesOfSizes({60, 30, 20}), kPlenty, 1, "too many bytes: the oldest goes"},
      {FilesOfSizes({10, 60, 50}), kPlenty, 2, "too many bytes until only the newest is left"},
      {FilesOfSizes({500}), kPlenty, 0, "the newest stays even when it alone is too big"},
      {FilesOfSizes({10, 500}), kPlenty, 1, "a too-big newest file takes the rest"},
      {FilesOfSizes({20, 20, 20}), 10, 2, "too little free space: files go until enough is free"},
      {FilesOfSizes({20, 20, 20}), 30, 1, "one file frees enough"},
      {FilesOfSizes({20, 20}), 0, 1, "never enough room: only the newest stays"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(logger::LogFilesToRemove(row.files, limits, row.freeBytes), row.removed) << row.why;
  }
}

// A file a live run holds is passed over but still counts: the next-oldest go in its place until
// the limits hold, or no file is left to offer.
TEST(LogFileLimits, AHeldFileIsPassedOverAndStillCountsAgainstTheLimits) {
  constexpr std::uintmax_t kPlenty = 1'000'000'000;
  const LogFolderLimits limits{3, 100, 0};
  struct Row {
    std::vector<LogFileEntry> files;
    std::vector<std::size_t> held;  // indexes, oldest first
    std::vector<std::size_t> removed;
    const char* why;
  } rows[] = {
      {FilesOfSizes({10, 10, 10, 10, 10}), {0}, {1, 2}, "the oldest held: the next-oldest go in its place"},
      {FilesOfSizes({10, 10, 10, 10, 10, 10}), {1}, {0, 2, 3}, "a held file is stepped over and still counts"},
      {FilesOfSizes({10, 10, 10, 10, 10}), {0, 1}, {2, 3}, "two held: the closed ones go until three are left"},
      {FilesOfSizes({90, 10, 10, 10}), {0}, {1, 2}, "a big held file's bytes count: the others go for them"},
      {FilesOfSizes({10, 90, 10, 10}), {1}, {0, 2}, "a held file in the middle is stepped over"},
      {FilesOfSizes({10, 10, 10, 10}), {0, 1, 2}, {}, "all but the newest held: nothing can go"},
      {FilesOfSizes({10, 10, 10}), {0, 1}, {}, "within the limits with the held files counted"},
  };
  for (const auto& row : rows) {
    std::vector<std::size_t> removed;
    const auto count = logger::RemoveBeyondLimits(row.files, limits, kPlenty, [&](const LogFileEntry& file) {
      const auto index = static_cast<std::size_t>(&file - row.files.data());
      if (std::find(row.held.begin(), row.held.end(), index) != row.held.end()) return false;
      removed.push_back(index);
      return true;
    });
    EXPECT_EQ(removed, row.removed) << row.why;
    EXPECT_EQ(count, row.removed.size()) << row.why;
  }
}

// The folder itself: the program's files of earlier runs are pruned, oldest (last written) first;
// nothing else is touched.
class LogFolderPruning : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("halvo-log-prune-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of the program's name pattern written minutesAgo minutes ago.
  fs::path PlaceLog(std::uint32_t counter, int minutesAgo, std::uintmax_t size = 10) {
    const auto path = dir_ / fmt::format("kelto_halvo.log_20260101T00.00.00.{}.log", counter);
    std::ofstream(path) << "old run\n";
    fs::resize_file(path, size);  // sparse: big files cost no disk
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutesAgo));
    return path;
  }

  fs::path dir_;
};

TEST_F(LogFolderPruning, KeepsTheNewestFilesOfTheProgramAndNothingElseIsTouched) {
  // Counters and write times disagree: the write time decides what is old.
  std::vector<fs::path> logs;
  for (int i = 0; i < 45; ++i) logs.push_back(PlaceLog(100 - i, 45 - i));
  std::ofstream(dir_ / "other.log") << "not ours";
  std::ofstream(dir_ / "kelto_halvo.log_notastamp.log") << "not ours";
  fs::create_directory(dir_ / "kelto_halvo.log_20250101T00.00.00.1.log");
  fs::create_symlink(logs.back(), dir_ / "kelto_halvo.log_20250101T00.00.00.2.log");
  fs::last_write_time(dir_ / "other.log", fs::file_time_type::clock::now() - std::chrono::hours(100));

  logger::PruneLogFolder(dir_, kStampedPattern, {40, 15'000'000, 0});

  for (int i = 0; i < 45; ++i) EXPECT_EQ(fs::exists(logs[i]), i >= 5) << logs[i].filename();
  for (const auto* name : {"other.log", "kelto_halvo.log_notastamp.log", "kelto_halvo.log_20250101T00.00.00.1.log"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "kelto_halvo.log_20250101T00.00.00.2.log"));
}

TEST_F(LogFolderPruning, KeepsTheTotalSizeOfTheFilesWithinItsLimit) {
  const auto oldest = PlaceLog(1, 30, 6'000'000);
  const auto middle = PlaceLog(2, 20, 6'000'000);
  const auto newest = PlaceLog(3, 10, 6'000'000);

  logger::PruneLogFolder(dir_, kStampedPattern, {40, 15'000'000, 0});

  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest));
}

// A file another open description holds a lock on (a run still writing it, or one whose lock is
// exclusive) is never removed; the next-oldest go instead, until the others keep within the limits.
TEST_F(LogFolderPruning, AFileARunHoldsIsSkippedAndStillCountsAgainstTheLimits) {
  std::vector<fs::path> logs;
  for (int i = 0; i < 12; ++i) logs.push_back(PlaceLog(i + 1, 60 - i, i == 0 ? 2'000'000 : 1'000'000));
  // The oldest, held as a run holds its file; the third, locked exclusively by another opening.
  const logger::LogFileHold running(logs[0]);
  ASSERT_TRUE(running.Held());
  const int other = ::open(logs[2].c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  // Neither is waited for while the pruner holds the folder's turn: other runs wait for that.
  const auto start = std::chrono::steady_clock::now();
  logger::PruneLogFolder(dir_, kStampedPattern, {8, 5'000'000, 0});
  EXPECT_LT(std::chrono::steady_clock::now() - start, logger::kPrunersTurnWait);
  ::close(other);

  // 13,000,000 bytes in twelve files, the held ones among them: closed files go oldest first, past
  // the held ones, until the folder holds 5,000,000 bytes (the tighter limit) in four files.
  std::vector<bool> kept;
  for (const auto& log : logs) kept.push_back(fs::exists(log));
  EXPECT_EQ(kept, (std::vector<bool>{true, false, true, false, false, false, false, false, false, false, true, true}));
  EXPECT_EQ(fs::file_size(logs[0]), 2'000'000u) << "the held file is left whole";
}

// A hold given up (the run rotated or ended) no longer keeps the file.
TEST_F(LogFolderPruning, AFileNoLongerHeldIsPrunedAgain) {
  const auto oldest = PlaceLog(1, 30);
  const auto middle = PlaceLog(2, 20);
  const auto newer = PlaceLog(3, 10);
  {
    const logger::LogFileHold running(oldest);
    logger::PruneLogFolder(dir_, kStampedPattern, {2, 15'000'000, 0});
    EXPECT_TRUE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(middle)) << "the held file counts: the next-oldest goes in its place";
  }
  const auto newest = PlaceLog(4, 5);
  logger::PruneLogFolder(dir_, kStampedPattern, {2, 15'000'000, 0});
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(newer));
  EXPECT_TRUE(fs::exists(newest));
}

// Runs that start together prune the same folder at once. Each open description of the folder is
// a pruner of its own to the locks, as another process is, so threads stand for the runs here.
// A file that one pruner removed is gone for the others, not held: together they leave the newest
// files up to the limit, never fewer.
TEST_F(LogFolderPruning, PrunersAtOnceLeaveTheNewestFilesUpToTheLimit) {
  constexpr std::size_t kMaxFiles = 40;
  struct Row {
    int files;
    int pruners;
  } rows[] = {{2000, 2}, {45, 8}};
  for (const auto& row : rows) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::vector<fs::path> logs;
    for (int i = 0; i < row.files; ++i) logs.push_back(PlaceLog(i + 1, row.files - i));
    std::latch start(row.pruners);
    {
      std::vector<std::jthread> pruners;
      for (int i = 0; i < row.pruners; ++i) {
        pruners.emplace_back([&] {
          start.arrive_and_wait();
          logger::PruneLogFolder(dir_, kStampedPattern, {kMaxFiles, 15'000'000, 0});
        });
      }
    }
    const auto what = fmt::format("{} files, {} pruners", row.files, row.pruners);
    const auto exists = [](const fs::path& log) { return fs::exists(log); };
    const auto newest = logs.end() - static_cast<std::ptrdiff_t>(kMaxFiles);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), exists), static_cast<std::ptrdiff_t>(kMaxFiles)) << what;
    EXPECT_TRUE(std::all_of(newest, logs.end(), exists)) << what;
  }
}

// One file's turn: only a live run's hold keeps it; a file already gone (another run's pruning
// took it after this one listed the folder) counts as removed, so no other goes in its place.
TEST_F(LogFolderPruning, AFileIsRemovedUnlessHeldAndOneAlreadyGoneCountsAsRemoved) {
  const auto closed = PlaceLog(1, 30);
  const auto held = PlaceLog(2, 20);
  const logger::LogFileHold running(held);
  ASSERT_TRUE(running.Held());
  struct Row {
    fs::path file;
    bool removed;
    bool exists;
    const char* why;
  } rows[] = {
      {closed, true, false, "a closed file goes"},
      {closed, true, false, "the same file again: already gone"},
      {dir_ / "kelto_halvo.log_20260101T00.00.00.9.log", true, false, "a file removed before its turn"},
      {held, false, true, "a live run holds it"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(logger::RemoveLogFileUnlessHeld(row.file), row.removed) << row.why;
    EXPECT_EQ(fs::exists(row.file), row.exists) << row.why;
  }
}

// The folder's turn is waited for out of the run's waits, and tried once when they have run out: a
// pruner without it looks at nothing and removes nothing, and the next one with it brings the
// folder to its limits.
TEST_F(LogFolderPruning, APrunerWithoutTheTurnByItsDeadlineLeavesTheFolderAsItIs) {
  std::vector<fs::path> logs;
  for (int i = 0; i < 5; ++i) logs.push_back(PlaceLog(i + 1, 60 - i));
  const LogFolderLimits limits{2, 15'000'000, 0};
  const auto kept = [&] {
    std::vector<bool> exist;
    for (const auto& log : logs) exist.push_back(fs::exists(log));
    return exist;
  };
  const auto bound = std::chrono::milliseconds(200);
  logger::LogFolderWaits waits(bound);
  {
    const test::ExclusiveLock other(dir_);
    ASSERT_TRUE(other.Locked());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(logger::PruneLogFolder(dir_, kStampedPattern, limits, {}, waits));
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound) << "it gave up before its waits ran out";
    EXPECT_TRUE(waits.RanOut());
    EXPECT_FALSE(logger::PruneLogFolder(dir_, kStampedPattern, limits, {}, waits));
    EXPECT_EQ(kept(), std::vector<bool>(5, true));
  }
  EXPECT_TRUE(logger::PruneLogFolder(dir_, kStampedPattern, limits, {}, waits)) << "a free turn is taken once out";
  EXPECT_EQ(kept(), (std::vector<bool>{false, false, false, true, true}));
}

// A run's hold on the file it opens waits for a pruner that has locked the file only out of the
// run's waits; once they have run out the file is written without a hold.
TEST_F(LogFolderPruning, AHoldOnAFileAPrunerLocksIsGivenUpAtItsDeadline) {
  const auto log = PlaceLog(1, 10);
  const auto bound = std::chrono::milliseconds(200);
  logger::LogFolderWaits waits(bound);
  {
    const test::ExclusiveLock pruner(log);
    ASSERT_TRUE(pruner.Locked());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(logger::LogFileHold(log, waits).Held());
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound) << "it gave up before its waits ran out";
  }
  EXPECT_TRUE(logger::LogFileHold(log, waits).Held());
}

// Waits that were answered count against the bound too: a run waits within it in all.
TEST_F(LogFolderPruning, ARunsWaitsComeOutOfOneBound) {
  const auto log = PlaceLog(1, 10);
  const auto bound = std::chrono::milliseconds(1000);
  logger::LogFolderWaits waits(bound);
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  {
    test::ExclusiveLock other(log);
    ASSERT_TRUE(other.Locked());
    const std::jthread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      other.Release();
    });
    EXPECT_EQ(waits.Flock(fd, LOCK_SH), platform::LockWait::Acquired);
  }
  ::flock(fd, LOCK_UN);
  const test::ExclusiveLock other(log);
  ASSERT_TRUE(other.Locked());
  EXPECT_EQ(waits.Flock(fd, LOCK_SH), platform::LockWait::TimedOut);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, bound);
  EXPECT_LT(took, bound + std::chrono::milliseconds(400)) << "the second wait had a bound of its own";
  EXPECT_TRUE(waits.RanOut());
  ::close(fd);
}

// The run's log file collector: each pruning and hold of a run waits out of the run's waits.
class RunLogCollector : public LogFolderPruning {
 protected:
  std::size_t ProgramFiles() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      count += logger::MatchesLogFileName(kStampedPattern, entry.path().filename().string()) ? 1 : 0;
    }
    return count;
  }
  // The file a run has just opened.
  fs::path OwnFile(int counter) const {
    const auto path = dir_ / fmt::format("kelto_halvo.log_20261217T10.00.00.{}.log", counter);
    std::ofstream(path) << "this run\n";
    return path;
  }
};

// Once a pruning has missed the turn, the next tries once without waiting, and takes the turn
// once it is free.
TEST_F(RunLogCollector, APruningAfterOneThatMissedTheTurnDoesNotWait) {
  for (int i = 0; i < 6; ++i) PlaceLog(i + 1, 60 - i);
  const auto bound = std::chrono::milliseconds(1000);
  logger::RecordFileCollector collector(dir_, kStampedPattern, {3, 15'000'000, 0}, logger::LogFolderWaits(bound));
  {
    const test::ExclusiveLock other(dir_);
    ASSERT_TRUE(other.Locked());
    auto start = std::chrono::steady_clock::now();
    collector.HoldOpenFile(OwnFile(7));
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound);
    start = std::chrono::steady_clock::now();
    collector.store_file(dir_ / "kelto_halvo.log_20261217T10.00.00.7.log");
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound / 2) << "the second pruning waited again";
    EXPECT_EQ(ProgramFiles(), 7u);
  }
  collector.HoldOpenFile(OwnFile(8));
  collector.store_file(dir_ / "kelto_halvo.log_20261217T10.00.00.8.log");
  EXPECT_EQ(ProgramFiles(), 3u);
}

// After a start that had the turn, the first file's pruning waits for it while another run holds it
// for a moment, and leaves the folder at its limit.
TEST_F(RunLogCollector, TheFirstFilesPruningWaitsForATurnHeldForAMoment) {
  for (int i = 0; i < 6; ++i) PlaceLog(i + 1, 60 - i);
  logger::RecordFileCollector collector(dir_, kStampedPattern, {3, 15'000'000, 0}, logger::LogFolderWaits());
  test::ExclusiveLock other(dir_);
  ASSERT_TRUE(other.Locked());
  const std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Release();
  });
  collector.HoldOpenFile(OwnFile(7));
  EXPECT_EQ(ProgramFiles(), 3u);
}

// The look for earlier files (for the counter to go on from) reads names only: the program's
// regular files, a link to one among them, and the highest counter allowing for one that went
// round past its largest value.
TEST_F(RunLogCollector, FindsTheFilesOfThePatternAndTheHighestCounter) {
  namespace sinks = boost::log::sinks;
  logger::RecordFileCollector collector(dir_, kStampedPattern, {40, 15'000'000, 0}, logger::LogFolderWaits());
  const auto scan = [&] { return collector.scan_for_files(sinks::file::scan_matching, kStampedPattern); };
  EXPECT_EQ(scan().found_count, 0u);
  EXPECT_FALSE(scan().last_file_counter.has_value());

  const auto four = PlaceLog(4, 30);
  PlaceLog(12, 20);
  PlaceLog(7, 10);
  std::ofstream(dir_ / "other_99.log") << "not ours";
  fs::create_directory(dir_ / "kelto_halvo.log_20260101T00.00.00.98.log");
  fs::create_symlink(dir_ / "gone", dir_ / "kelto_halvo.log_20260101T00.00.00.97.log");
  fs::create_symlink(four, dir_ / "kelto_halvo.log_20260101T00.00.00.9.log");
  auto found = scan();
  EXPECT_EQ(found.found_count, 4u);
  EXPECT_EQ(found.last_file_counter.value_or(0), 12u);
  EXPECT_EQ(collector.scan_for_files(sinks::file::no_scan, kStampedPattern).found_count, 0u);

  fs::remove_all(dir_);
  fs::create_directories(dir_);
  PlaceLog(4294967290u, 5);
  PlaceLog(3, 5);
  EXPECT_EQ(scan().last_file_counter.value_or(0), 3u);
}

TEST_F(LogFolderPruning, AFolderThatIsMissingIsLeftAlone) {
  EXPECT_NO_THROW(logger::PruneLogFolder(dir_ / "missing", kStampedPattern, {1, 1, 0}));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace halvo
