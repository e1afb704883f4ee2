#include "common/logger/logger.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/logger/log_file_rotation.h"
#include "common/logger/log_pieces.h"
#include "common/utility/string_utils.h"
#include "support/failing_allocations.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace halvo {
namespace test {
// Formatting it throws, as a broken formatter of some argument type would.
struct ThrowingFormat {};
}  // namespace test
}  // namespace halvo

template <>
struct fmt::formatter<halvo::test::ThrowingFormat> : fmt::formatter<std::string_view> {
  auto format(const halvo::test::ThrowingFormat&, fmt::format_context& context) const -> decltype(context.out()) {
    throw std::runtime_error("cannot format");
  }
};

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::ReadText;

constexpr const char* kLogName = "kelto_halvo.log";

struct LogFileInfo {
  std::string name;
  std::string date;
  int counter = 0;
  std::uintmax_t size = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Occurrences(const std::string& text, const std::string& fragment) {
  int count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
  return count;
}

std::string ThreadColumn() { return fmt::format("{:<13}", fmt::format("      :{}", ::syscall(SYS_gettid))); }

std::string LocalTimeNow(const char* format) {
  const auto now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

std::string TodayStamp() { return LocalTimeNow("%Y%m%d"); }

// The time part of a stamped file name opened now.
std::string NowStamp() { return LocalTimeNow("%Y%m%dT%H.%M.%S"); }

class LoggerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::Instance().Stop();
    dir_ = fs::temp_directory_path() /
           fmt::format("halvo-logger-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    Logger::Instance().Stop();
    fs::remove_all(dir_);
  }

  void InitStamped(std::uint32_t rotationSize, std::uint32_t maxFiles, std::uint32_t maxTotalSize) {
    Logger::Instance().Init(dir_.string(), kLogName, false, "v1.0", 0, true, rotationSize, maxFiles, maxTotalSize, 0, 2,
                            false);
  }

  // The log files of the folder, ordered by their counter.
  std::vector<LogFileInfo> LogFiles() const { return LogFiles(dir_); }
  static std::vector<LogFileInfo> LogFiles(const fs::path& dir) {
    static const std::regex pattern(R"(kelto_halvo\.log_(\d{8})T\d{2}\.\d{2}\.\d{2}\.(\d+)\.log)");
    std::vector<LogFileInfo> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      std::smatch match;
      if (!std::regex_match(name, match, pattern)) continue;
      files.push_back({name, match[1], std::stoi(match[2]), entry.file_size()});
    }
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.counter < b.counter; });
    return files;
  }

  // Files of count earlier runs, oldest first, a minute apart.
  std::vector<fs::path> PlaceEarlierRuns(int count) const {
    fs::create_directories(dir_);
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(dir_ / fmt::format("kelto_halvo.log_20250101T10.00.00.{}.log", i + 1));
      std::ofstream(files.back()) << "earlier run\n";
      fs::last_write_time(files.back(), fs::file_time_type::clock::now() - std::chrono::minutes(count + 15 - i));
    }
    return files;
  }

  std::string AllText() const { return AllText(dir_); }
  static std::string AllText(const fs::path& dir) {
    std::string text;
    for (const auto& file : LogFiles(dir)) text += ReadText(dir / file.name);
    return text;
  }

  fs::path dir_;
};

TEST_F(LoggerFiles, InitLoggerWritesStampedFileWithTheLineLayout) {
  startup::InitLogger((dir_ / "logs/Halvo" / kLogName).wstring(), true);
  ASSERT_TRUE(Logger::Instance().IsInitialized());
  EXPECT_TRUE(Logger::Instance().IsVerbose());
  EXPECT_FALSE(Logger::Instance().IsDebugEnabled());

  const auto dayBefore = TodayStamp();
  const int line = __LINE__ + 1;
  HALVO_LOG_INFO("Scan finished with {} patches", 3);
  const auto dayAfter = TodayStamp();

  const auto folder = dir_ / "logs/Halvo";
  const auto files = LogFiles(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].date == dayBefore || files[0].date == dayAfter) << files[0].name;
  EXPECT_EQ(files[0].counter, 0);

  const auto lines = Lines(ReadText(folder / files[0].name));
  ASSERT_EQ(lines.size(), 1u);
  const auto& text = lines[0];
  EXPECT_TRUE(std::regex_match(text.substr(0, 13), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} )"))) << text;
  const auto location = fmt::format("logger_test.cpp:{}", line);
  EXPECT_EQ(text.substr(13),
            fmt::format("I {} [{:>30}] Scan finished with 3 patches", ThreadColumn(), location));
}

TEST_F(LoggerFiles, LocationColumnKeepsThirtyColumnsAndWritesLongerNamesWhole) {
  InitStamped(3'000'000, 40, 15'000'000);
  const struct Row {
    std::string sourcePath;
    std::string location;
  } rows[] = {
      {"/src/common/a.cpp", "a.cpp:7"},
      {"C:\\build\\src\\b.cpp", "b.cpp:7"},
      {"bare.cpp", "bare.cpp:7"},
      {"/x/" + std::string(28, 'n'), std::string(28, 'n') + ":7"},  // exactly 30 characters
      {"/x/" + std::string(29, 'm'), std::string(29, 'm') + ":7"},  // 31: written whole
      {"/src/\u00e9t\u00e9.cpp", "\u00e9t\u00e9.cpp:7"},  // aligned by what it shows, not its bytes
  };
  for (const auto& row : rows) {
    Logger::Instance().Log(LogLevel::warning, row.sourcePath.c_str(), 7, "from {}", row.location);
  }
  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& location = rows[i].location;
    EXPECT_EQ(Logger::Location(rows[i].sourcePath, 7), location);
    const auto column = location.size() <= 30 ? fmt::format(" [{:>30}] ", location) : fmt::format(" [{}] ", location);
    EXPECT_EQ(lines[i].substr(13), fmt::format("W {}{}from {}", ThreadColumn(), column, location)) << location;
  }
}

TEST_F(LoggerFiles, WritesSeverityLettersAndNeverDebugLines) {
  startup::InitLogger((dir_ / kLogName).wstring(), false);
  HALVO_LOG_DEBUG("hidden {}", 1);
  HALVO_LOG_INFO("info line");
  HALVO_LOG_WARN("warn line");
  HALVO_LOG_ERROR(L"wide {} line", std::wstring(L"\u00e9rror"));
  HALVO_LOG_FATAL("fatal line");
  HALVO_LOG_SYSTEM_ERROR(error, 2, "open {} failed", "x.db3");

  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), 5u);
  const std::pair<char, std::string> expected[] = {{'I', "info line"},
                                                   {'W', "warn line"},
                                                   {'E', "wide \u00e9rror line"},
                                                   {'F', "fatal line"},
                                                   {'E', "open x.db3 failed Error: 0x2, Message: No such file or directory"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i][13], expected[i].first) << lines[i];
    EXPECT_TRUE(lines[i].ends_with("] " + expected[i].second)) << lines[i];
  }
}

TEST_F(LoggerFiles, LinesWithoutLocationSkipTheColumnAndTheDebugSwitch) {
  startup::InitLogger((dir_ / kLogName).wstring(), false);
  Logger::Instance().LogWithoutLocation(LogLevel::debug, "[CURL] {}", "text");
  Logger::Instance().LogWithoutLocation(LogLevel::error, "Cannot open file '{}'.", "a.tmp");
  HALVO_LOG_INFO("placed line");

  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), 3u) << AllText();
  EXPECT_EQ(lines[0][13], 'D');
  EXPECT_EQ(lines[1][13], 'E');
  EXPECT_TRUE(lines[0].ends_with(" [CURL] text")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" Cannot open file 'a.tmp'.")) << lines[1];
  EXPECT_EQ(lines[0].find('['), lines[0].find("[CURL]")) << "no location column: " << lines[0];
  EXPECT_EQ(lines[1].find('['), std::string::npos) << "no location column: " << lines[1];
  EXPECT_NE(lines[2].find("logger_test.cpp:"), std::string::npos) << lines[2];
}

TEST_F(LoggerFiles, RotatesBeforeARecordWouldReachTheSizeLimit) {
  constexpr std::uint32_t kRotationSize = 1000;
  InitStamped(kRotationSize, 40, 15'000'000);
  for (int i = 0; i < 30; ++i) HALVO_LOG_INFO("record {:02d} padded to a fair length ....................", i);

  const auto files = LogFiles();
  ASSERT_GT(files.size(), 2u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].counter, static_cast<int>(i)) << files[i].name;
    EXPECT_LT(files[i].size, kRotationSize) << files[i].name;
  }
  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_NE(lines[i].find(fmt::format("record {:02d} ", i)), std::string::npos);
}

// A record that cannot fit a fresh file gets a file of its own, written whole; the run goes
// on, the next record starts the next file, and retention keeps the earlier files even
// though the large file alone is over the size limit.
TEST_F(LoggerFiles, ARecordLargerThanTheRotationSizeGetsAFileOfItsOwn) {
  constexpr std::uint32_t kRotationSize = 1000;
  constexpr std::uint32_t kMaxTotal = 2500;
  InitStamped(kRotationSize, 40, kMaxTotal);
  const struct Row {
    std::string text;
    bool large;
  } rows[] = {
      {"small 1", false},
      {"large 1 " + std::string(3000, 'a'), true},
      {"small 2", false},
      {"small 3", false},
      {"large 2 " + std::string(kRotationSize, 'b'), true},
      {"large 3 " + std::string(2 * kRotationSize, 'c'), true},
      {"small 4", false},
  };
  for (const auto& row : rows) HALVO_LOG_INFO("{}", row.text);

  const auto files = LogFiles();
  // One file before the first large record, one per large record, one for small 2 and 3,
  // one for small 4.
  ASSERT_EQ(files.size(), 6u);
  std::vector<std::vector<std::string>> contents;
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].counter, static_cast<int>(i)) << files[i].name;
    contents.push_back(Lines(ReadText(dir_ / files[i].name)));
  }
  const std::vector<std::vector<std::string>> expected = {
      {rows[0].text}, {rows[1].text}, {rows[2].text, rows[3].text}, {rows[4].text}, {rows[5].text}, {rows[6].text}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(contents[i].size(), expected[i].size()) << files[i].name;
    for (std::size_t j = 0; j < expected[i].size(); ++j) {
      EXPECT_TRUE(contents[i][j].ends_with("] " + expected[i][j])) << files[i].name << ": " << contents[i][j].substr(0, 80);
    }
  }
}

// With banners a fresh file starts with the open banner, so a record that fits an empty
// file may not fit one with its banner; it still ends in a file of its own.
TEST_F(LoggerFiles, ARecordThatFitsOnlyWithoutTheBannerStillGetsAFile) {
  constexpr std::uint32_t kRotationSize = 400;
  Logger::Instance().Init(dir_.string(), kLogName, false, "v9.9", 0, true, kRotationSize, 40, 15'000'000, 0, 2, true);
  const std::string texts[] = {"first", "second " + std::string(kRotationSize - 60, 's'), "third"};
  for (const auto& text : texts) HALVO_LOG_INFO("{}", text);
  const auto all = AllText();
  for (const auto& text : texts) EXPECT_EQ(Occurrences(all, "] " + text + "\n"), 1) << text.substr(0, 10);
}

TEST_F(LoggerFiles, KeepsAtMostMaxFilesClosedFiles) {
  InitStamped(500, 3, 15'000'000);
  for (int i = 0; i < 60; ++i) HALVO_LOG_INFO("record {:02d} padded to a fair length ....................", i);

  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 4u);  // three kept by the collector and the open one
  EXPECT_GT(files.front().counter, 0);
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i].counter, files[i - 1].counter + 1);
  EXPECT_NE(AllText().find("record 59 "), std::string::npos);
}

// The limits applied after each rotation pass over a file that another run still writes (the
// oldest here): it stays whole and still counts, so this run keeps one closed file fewer.
TEST_F(LoggerFiles, RotationsPassOverAFileAnotherRunStillWrites) {
  fs::create_directories(dir_);
  const auto running = dir_ / "kelto_halvo.log_20250101T10.00.00.1.log";
  std::ofstream(running) << "a run still going\n";
  fs::last_write_time(running, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const logger::LogFileHold hold(running);
  ASSERT_TRUE(hold.Held());

  InitStamped(500, 3, 15'000'000);
  for (int i = 0; i < 60; ++i) HALVO_LOG_INFO("record {:02d} padded to a fair length ....................", i);

  ASSERT_TRUE(fs::exists(running));
  EXPECT_EQ(ReadText(running), "a run still going\n");
  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 4u) << "the other run's file, two closed files of this run and the open one";
  EXPECT_EQ(files.front().counter, 1);
  EXPECT_GT(files[1].counter, 2) << "this run's first files went";
  EXPECT_NE(AllText().find("record 59 "), std::string::npos);
}

// The file a run writes is held until the run ends: pruning by another run passes over it though
// it is the oldest, and the lines written afterwards are in it.
TEST_F(LoggerFiles, TheOpenFileIsHeldUntilTheRunEnds) {
  InitStamped(3'000'000, 40, 15'000'000);
  HALVO_LOG_INFO("first");
  ASSERT_EQ(LogFiles().size(), 1u);
  const auto own = dir_ / LogFiles().front().name;
  for (int i = 0; i < 3; ++i) {
    const auto newer = dir_ / fmt::format("kelto_halvo.log_20990101T10.00.00.{}.log", 100 + i);
    std::ofstream(newer) << "a newer run\n";
    fs::last_write_time(newer, fs::file_time_type::clock::now() + std::chrono::minutes(i + 1));
  }
  const auto pattern = std::string(kLogName) + "_%Y%m%dT%H.%M.%S.%1N.log";

  logger::PruneLogFolder(dir_, pattern, {2, 15'000'000, 0});
  HALVO_LOG_INFO("last");
  Logger::Instance().Stop();

  ASSERT_TRUE(fs::exists(own));
  const auto text = ReadText(own);
  EXPECT_NE(text.find("] first"), std::string::npos) << text;
  EXPECT_NE(text.find("] last"), std::string::npos) << text;
  EXPECT_EQ(LogFiles().size(), 2u) << "the held file still counts: two newer files went in its place";
  logger::PruneLogFolder(dir_, pattern, {1, 15'000'000, 0});
  EXPECT_FALSE(fs::exists(own)) << "released when the run ended";
}

TEST_F(LoggerFiles, KeepsClosedFilesWithinMaxTotalSize) {
  constexpr std::uint32_t kMaxTotal = 1500;
  InitStamped(500, 40, kMaxTotal);
  for (int i = 0; i < 60; ++i) HALVO_LOG_INFO("record {:02d} padded to a fair length ....................", i);

  auto files = LogFiles();
  ASSERT_GT(files.size(), 1u);
  files.pop_back();  // the open file is not collected yet
  std::uintmax_t closed = 0;
  for (const auto& file : files) closed += file.size;
  EXPECT_LE(closed, kMaxTotal);
  EXPECT_GT(files.front().counter, 0);
}

TEST_F(LoggerFiles, CounterContinuesAfterTheHighestExistingFile) {
  fs::create_directories(dir_);
  for (const auto* name : {"kelto_halvo.log_20250101T10.00.00.4.log", "kelto_halvo.log_20250102T11.30.00.12.log",
                           "kelto_halvo.log_20250103T09.00.00.7.log", "other_99.log"}) {
    std::ofstream(dir_ / name) << "old\n";
  }
  InitStamped(3'000'000, 40, 15'000'000);
  HALVO_LOG_INFO("after restart");

  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files.back().counter, 13);
  EXPECT_NE(ReadText(dir_ / files.back().name).find("after restart"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "other_99.log"));
}

TEST_F(LoggerFiles, LinesFromManyThreadsAreNeverInterleaved) {
  InitStamped(3'000'000, 40, 15'000'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) HALVO_LOG_INFO("thread {} record {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();

  const std::regex layout(R"(\d{2}:\d{2}:\d{2}\.\d{3} I {7}:\d+ * \[ *logger_test\.cpp:\d+\] thread \d record \d+)");
  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, layout)) << line;
}

// A value whose formatting waits until it is let go: its log call is under way meanwhile.
struct HeldValue {
  std::atomic<bool>* formatting;
  std::atomic<bool>* release;
};

}  // namespace
}  // namespace halvo

template <>
struct fmt::formatter<halvo::HeldValue> : fmt::formatter<std::string_view> {
  auto format(const halvo::HeldValue& value, fmt::format_context& context) const {
    value.formatting->store(true);
    while (!value.release->load()) std::this_thread::yield();
    return fmt::formatter<std::string_view>::format("held value", context);
  }
};

namespace halvo {
namespace {

// Stop lets a call that found the logger ready finish its line.
TEST_F(LoggerFiles, StopLetsACallUnderWayFinishItsLine) {
  InitStamped(3'000'000, 40, 15'000'000);
  std::atomic<bool> formatting = false, release = false;
  std::thread call([&] { HALVO_LOG_INFO("line of {}", HeldValue{&formatting, &release}); });
  while (!formatting.load()) std::this_thread::yield();
  std::thread stop([] { Logger::Instance().Stop(); });
  while (Logger::Instance().IsInitialized()) std::this_thread::yield();
  release = true;
  call.join();
  stop.join();
  EXPECT_NE(AllText().find("line of held value"), std::string::npos) << AllText();
}

TEST_F(LoggerFiles, InitWithoutDirectoryOrNameLeavesTheLoggerAlone) {
  Logger::Instance().Init("", kLogName, false, "v1.0", 0, true, 0, 40, 15'000'000, 0, 2, false);
  EXPECT_FALSE(Logger::Instance().IsInitialized());
  Logger::Instance().Init(dir_.string(), "", false, "v1.0", 0, true, 0, 40, 15'000'000, 0, 2, false);
  EXPECT_FALSE(Logger::Instance().IsInitialized());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(LoggerFiles, SecondInitMovesTheLogToTheNewFolder) {
  InitStamped(3'000'000, 40, 15'000'000);
  HALVO_LOG_INFO("first folder");
  const auto& first = dir_;
  const auto second = dir_ / "second";
  Logger::Instance().Init(second.string(), kLogName, false, "v1.0", 0, true, 0, 40, 15'000'000, 0, 2, false);
  HALVO_LOG_INFO("second folder");

  EXPECT_EQ(AllText(first), AllText(dir_));
  EXPECT_EQ(AllText(first).find("second folder"), std::string::npos);
  EXPECT_NE(AllText(first).find("first folder"), std::string::npos);
  EXPECT_EQ(Lines(AllText(second)).size(), 1u);
  EXPECT_NE(AllText(second).find("second folder"), std::string::npos);
}

TEST_F(LoggerFiles, BannersMarkWhereFilesStartAndRotate) {
  Logger::Instance().Init(dir_.string(), kLogName, false, "v9.9", 0, true, 400, 40, 15'000'000, 1, 2, true);
  for (int i = 0; i < 6; ++i) HALVO_LOG_INFO("record {} padded to a fair length ....................", i);

  const auto files = LogFiles();
  ASSERT_GT(files.size(), 1u);
  const auto first = Lines(ReadText(dir_ / files[0].name));
  ASSERT_GE(first.size(), 3u);
  EXPECT_TRUE(first.front().starts_with("=============== Started at ")) << first.front();
  EXPECT_TRUE(first.front().ends_with(", version v9.9")) << first.front();
  EXPECT_TRUE(first.back().starts_with("=============== Rotated log at ")) << first.back();
  // Date-and-time lines.
  EXPECT_TRUE(std::regex_match(first[1], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} I .*record 0 .*)")))
      << first[1];
}

// Each line's time is read when it is written, also once the second it began in is over.
TEST_F(LoggerFiles, LineTimesFollowTheClockAcrossSeconds) {
  using Clock = std::chrono::system_clock;
  const auto text = [](Clock::time_point at, bool withDate) {
    const auto seconds = Clock::to_time_t(at);
    std::tm local{};
    localtime_r(&seconds, &local);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    return withDate ? fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", local.tm_year + 1900, local.tm_mon + 1,
                                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis)
                    : fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", local.tm_hour, local.tm_min, local.tm_sec, millis);
  };
  for (const int lineFormat : {0, 1}) {
    const bool withDate = lineFormat == 1;
    Logger::Instance().Stop();
    fs::remove_all(dir_);
    Logger::Instance().Init(dir_.string(), kLogName, false, "v1.0", 0, true, 3'000'000, 40, 15'000'000, lineFormat, 2,
                            false);
    std::vector<std::pair<std::string, std::string>> bounds;
    for (int i = 0; i < 2; ++i) {
      if (i > 0) {  // into the next second, so this line starts a new one
        const auto intoSecond = Clock::now().time_since_epoch() % std::chrono::seconds(1);
        std::this_thread::sleep_for(std::chrono::seconds(1) - intoSecond + std::chrono::milliseconds(5));
      }
      const auto before = Clock::now();
      HALVO_LOG_INFO("line {}", i);
      bounds.emplace_back(text(before, withDate), text(Clock::now(), withDate));
    }
    const auto lines = Lines(AllText());
    ASSERT_EQ(lines.size(), bounds.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto written = lines[i].substr(0, bounds[i].first.size());
      // Midnight between the two readings would break the text order; the check is skipped then.
      if (bounds[i].first > bounds[i].second) continue;
      EXPECT_GE(written, bounds[i].first) << lines[i];
      EXPECT_LE(written, bounds[i].second) << lines[i];
    }
  }
}

TEST_F(LoggerFiles, BeforeInitMessagesGoToStandardErrorUnformatted) {
  ::testing::internal::CaptureStderr();
  HALVO_LOG_INFO("value {} of {}", 5, "x");
  HALVO_LOG_WARN(L"wide {}", 1);
  HALVO_LOG_SYSTEM_ERROR(error, 5, "denied {}", "y");
  HALVO_LOG_DEBUG("debug {}", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Agent logger not initialized! Messages going to console only: value {} of {}\n"
            "Agent logger not initialized! Messages going to console only: wide {}\n"
            "Agent logger not initialized! Messages going to console only: denied {}\n");
}

TEST_F(LoggerFiles, AFileThatCannotBeWrittenNeverEscapesTheCall) {
  InitStamped(3'000'000, 40, 15'000'000);
  fs::remove_all(dir_);
  std::ofstream(dir_) << "a file where the log folder was\n";

  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(HALVO_LOG_INFO("lost {}", 1));
  EXPECT_NO_THROW(HALVO_LOG_SYSTEM_ERROR(error, 2, "lost too {}", 2));
  EXPECT_NO_THROW(HALVO_LOG_ERROR(L"Failed to save result in '{}': {}", std::wstring(L"r\u00e9sult.json"), 13));
  // A message that cannot be formatted falls back to its bare format.
  EXPECT_NO_THROW(HALVO_LOG_ERROR("unformattable {}", test::ThrowingFormat{}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "FIX ME! Failed to log message! lost 1\n"
            "FIX ME! Failed to log error code message! lost too 2 Error: 0x2, Message: No such file or directory\n"
            "FIX ME! Failed to log message! Failed to save result in 'r\u00e9sult.json': 13\n"
            "FIX ME! Failed to log message! unformattable {}\n");
}

// Every line reaches the file with its URL credentials masked, whichever way it was logged and
// whatever it quotes: our own texts and the answers of outside components alike, also where a
// record is cut to its bound or a long text is split into records in the middle of a URL.
TEST_F(LoggerFiles, NoLineShowsUrlCredentials) {
  InitStamped(100'000'000, 40, 400'000'000);
  const std::string url = "https://user:secret@host.test/setup.exe";
  HALVO_LOG_INFO("GetLatestInstallerObject:SUCCESS(0) : -> {}", R"({"result":{"url":")" + url + R"("}})");
  HALVO_LOG_WARN(L"wide {}", string_utils::Utf8ToWide(url));
  HALVO_LOG_SYSTEM_ERROR(error, 2, "Failed to download from {}", url);
  Logger::Instance().LogWithoutLocation(LogLevel::info, "[CURL] {}", url);
  Logger::Instance().LogWhole(LogLevel::info, "policy.cpp", 1, "{}", "Patch Policy: " + url);
  Logger::Instance().LogWhole(LogLevel::info, "policy.cpp", 2, "{}",
                              std::string(Logger::kBackgroundLineSize, 'p') + " " + url);
  // Cut at the record's bound between the password and its '@'.
  HALVO_LOG_INFO("{}", std::string(logger::kMaxLogRecordBytes - 20, 'c') + " " + url);
  // Split into records between the user name and the password.
  HALVO_LOG_IN_PIECES(info, "Answer: [", std::string(logger::kMaxLogRecordBytes - 12, 'a') + " " + url + "]", "");
  Logger::Instance().Stop();

  const auto text = AllText();
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("user:"), std::string::npos);
  EXPECT_EQ(Occurrences(text, "https://***:***@host.test/setup.exe"), 6) << "each whole line keeps the rest of the URL";
  EXPECT_EQ(Occurrences(text, "https://***:***@"), 7) << "the cut one keeps no more of it";
  EXPECT_EQ(Occurrences(text, "***@host.test/setup.exe]"), 1) << "the split one, masked before it was split";
}

// A line whose masking fails (no memory for its masked form) never reaches the standard error
// stream as it came: the console line of the failed call carries the format text, whichever way
// the line was logged and on whichever thread it was being masked.
TEST_F(LoggerFiles, ALineThatCannotBeMaskedShowsOnlyItsFormatText) {
  if (!test::FailingLargeAllocations::Available()) GTEST_SKIP() << "the sanitizer's operator new is in place";
  // A token shorter than "***:***": the masked line is longer, so it needs room of its own.
  const std::string url = "https://S3cret@host.test/setup.exe";
  struct Row {
    const char* name;
    std::size_t size;  // of the message, the credential URL at its end
    void (*log)(std::string message);
    std::string_view shown;
  } rows[] = {
      {"a line masked in the background", Logger::kBackgroundLineSize + 4096,
       [](std::string message) {
         Logger::Instance().LogWhole(LogLevel::info, "policy.cpp", 1, "Patch Policy: {}", std::move(message));
       },
       "FIX ME! Failed to log message! Patch Policy: {}\n"},
      {"a line masked by the caller", Logger::kBackgroundLineSize / 2,
       [](std::string message) {
         Logger::Instance().LogWhole(LogLevel::info, "policy.cpp", 2, "Patch Policy: {}", std::move(message));
       },
       "FIX ME! Failed to log message! Patch Policy: {}\n"},
      {"a formatted record", logger::kMaxLogRecordBytes - 100,
       [](std::string message) { HALVO_LOG_INFO("Answer: {}", message); }, "FIX ME! Failed to log message! Answer: {}\n"},
  };
  InitStamped(100'000'000, 40, 400'000'000);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Room for the line's head, so that only its masking needs a block of its size.
    std::string message;
    message.reserve(row.size + 4096);
    message.assign(row.size - url.size(), 'p');
    message += url;
    ::testing::internal::CaptureStderr();
    {
      const test::FailingLargeAllocations failing(row.size / 2);
      row.log(std::move(message));
      Logger::Instance().Stop();
    }
    const auto console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, row.shown) << console.substr(0, 200);
    InitStamped(100'000'000, 40, 400'000'000);
  }
  Logger::Instance().Stop();
  EXPECT_EQ(AllText().find("S3cret"), std::string::npos);
}

// The masking of a formatted record runs out of memory after its line was copied out of the format
// buffer: the console shows the format text alone, never the line as it was before its masking.
TEST_F(LoggerFiles, AFormattedRecordWhoseMaskingFailsShowsOnlyItsFormatText) {
  if (!test::FailingLargeAllocations::Available()) GTEST_SKIP() << "the sanitizer's operator new is in place";
  // A password shorter than "***:***": the masked line is longer, so it is made in a block of its own.
  const std::string url = "http://u:S3cr@host/a";
  // The message is formatted into the record's own buffer; its line is the location column
  // (" [" and "] " around 30 characters) and the message, copied into a block of its size and one.
  const auto lineSize = 34 + fmt::format("Message {}: get {}", 2, url).size();
  InitStamped(100'000'000, 40, 400'000'000);
  ::testing::internal::CaptureStderr();
  {
    // The copy fits; the masked line, at least 4 bytes longer, does not.
    const test::FailingLargeAllocations failing(lineSize + 2);
    HALVO_LOG_INFO("Message {}: get {}", 2, url);
  }
  const auto console = ::testing::internal::GetCapturedStderr();
  Logger::Instance().Stop();
  EXPECT_EQ(console, "FIX ME! Failed to log message! Message {}: get {}\n");
  EXPECT_EQ(AllText().find("S3cr"), std::string::npos);
}

// A write the file system refuses (a full disk, a file-size limit) is told once on the standard
// error stream with the file and the system's reason; the lines after it are still tried, and
// those that fit land in the next file.
TEST_F(LoggerFiles, AFailedWriteIsToldOnceAndLaterLinesAreStillTried) {
  struct Row {
    const char* why;
    bool throughDeviceFull;  // the log file is a link to /dev/full: every write fails
    std::string reason;
  } rows[] = {
      {"a file-size limit", false, "File too large"},
      {"a full device", true, "No space left on device"},
  };
  for (const auto& row : rows) {
    Logger::Instance().Stop();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::optional<test::FileSizeLimit> limit;
    fs::path failing;
    if (row.throughDeviceFull) {
      // A fixed file name (the log name and the extension): the name the link has.
      failing = dir_ / (std::string(kLogName) + ".log");
      fs::create_symlink("/dev/full", failing);
      Logger::Instance().Init(dir_.string(), kLogName, false, "v1.0", 0, true, 3'000'000, 40, 15'000'000, 0, 0, false);
    } else {
      InitStamped(3'000'000, 40, 15'000'000);
      limit.emplace(200'000);
    }
    ::testing::internal::CaptureStderr();
    HALVO_LOG_INFO("first");
    if (!row.throughDeviceFull) failing = dir_ / LogFiles().front().name;
    HALVO_LOG_INFO("cut {}", std::string(300'000, 'x'));
    HALVO_LOG_INFO("later");
    HALVO_LOG_INFO("cut again {}", std::string(300'000, 'y'));
    HALVO_LOG_INFO("last");
    Logger::Instance().Stop();
    limit.reset();
    const auto told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(told, fmt::format(fmt::runtime(logger::kLogWriteFailedMessage), failing.string(), row.reason) + "\n")
        << row.why;
    if (!row.throughDeviceFull) {
      const auto text = AllText();
      EXPECT_NE(text.find("] later\n"), std::string::npos) << text.substr(0, 200);
      EXPECT_NE(text.find("] last\n"), std::string::npos) << text.substr(0, 200);
      EXPECT_GE(LogFiles().size(), 2u) << "the lines after the failure went to a new file";
    }
  }
}

// Large messages reach the file by another path than small ones; both give the same line.
TEST_F(LoggerFiles, MessagesUpToTheRecordLimitAreWrittenWholeOnTheirLine) {
  InitStamped(3'000'000, 40, 15'000'000);
  // The last fills the message ("Patch Policy: " and the text) to the limit.
  const std::string sizes[] = {std::string(10, 'a'), std::string(64 * 1024, 'b'), std::string(64 * 1024 + 1, 'c'),
                               std::string(1'000'000 - 14, 'd')};
  for (const auto& text : sizes) HALVO_LOG_INFO("Patch Policy: {}", text);
  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), std::size(sizes));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto at = lines[i].find("] Patch Policy: ");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 15), std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} I )"))) << i;
    EXPECT_TRUE(lines[i].substr(at + 16) == sizes[i]) << i;
  }
}

// A message built whole by the caller gives the line the formatted message gives.
TEST_F(LoggerFiles, WholeMessagesGiveTheLinesOfFormattedOnes) {
  InitStamped(3'000'000, 40, 15'000'000);
  const std::string sizes[] = {std::string(10, 'a'), std::string(64 * 1024 + 1, 'c'), std::string(1'000'000 - 14, 'd')};
  for (const auto& text : sizes) {
    Logger::Instance().Log(LogLevel::warning, "policy.cpp", 7, "Patch Policy: {}", text);
    Logger::Instance().LogWhole(LogLevel::warning, "policy.cpp", 7, "Patch Policy: {}", "Patch Policy: " + text);
  }
  Logger::Instance().LogWhole(LogLevel::debug, "policy.cpp", 7, "{}", "never written: the debug switch is off");
  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), 2 * std::size(sizes));
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // The same after the time column.
    EXPECT_TRUE(lines[2 * i].substr(12) == lines[2 * i + 1].substr(12)) << i;
    EXPECT_EQ(lines[2 * i + 1].substr(12, 3), " W ") << i;
  }
}

// A line of many megabytes is written beside the caller's next steps: the lines logged after it,
// from any thread, still follow it whole in the file, and Stop leaves it written.
TEST_F(LoggerFiles, ALineWrittenInTheBackgroundKeepsItsPlaceAndIsWrittenByStop) {
  InitStamped(100'000'000, 40, 400'000'000);
  for (int round = 0; round < 2; ++round) {
    HALVO_LOG_INFO("before {}", round);
    const std::string large(Logger::kBackgroundLineSize + 1000 * round, static_cast<char>('p' + round));
    Logger::Instance().LogWhole(LogLevel::info, "policy.cpp", 7, "Patch Policy: {}", "Patch Policy: " + large);
    std::thread other([round] { HALVO_LOG_INFO("other thread {}", round); });
    HALVO_LOG_INFO("after {}", round);
    other.join();
  }
  Logger::Instance().Stop();
  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), 8u);
  for (int round = 0; round < 2; ++round) {
    const auto* line = &lines[4 * round];
    EXPECT_NE(line[0].find("before " + std::to_string(round)), std::string::npos) << line[0];
    const auto at = line[1].find("] Patch Policy: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(line[1].substr(at + 16) ==
                std::string(Logger::kBackgroundLineSize + 1000 * round, static_cast<char>('p' + round)));
    // The two later lines come after it, in either order.
    const std::string later = line[2] + "\n" + line[3];
    EXPECT_NE(later.find("after " + std::to_string(round)), std::string::npos) << later;
    EXPECT_NE(later.find("other thread " + std::to_string(round)), std::string::npos) << later;
  }
}

// Each run opens a file of its own and closes it without rotating: the limits still hold for
// the files earlier runs left, applied when a run starts and again, with a place left for its own
// file, once that file is open.
TEST_F(LoggerFiles, FilesOfEarlierRunsAreKeptWithinTheLimitsWhenARunStarts) {
  const auto earlier = PlaceEarlierRuns(45);
  std::ofstream(dir_ / "other_1.log") << "not a file of the program\n";

  InitStamped(3'000'000, 40, 15'000'000);
  EXPECT_EQ(LogFiles().size(), 40u) << "pruned to the limits when the run starts";
  HALVO_LOG_INFO("this run");
  Logger::Instance().Stop();

  const auto files = LogFiles();
  ASSERT_EQ(files.size(), 40u) << "the run's own file in the place left for it";
  EXPECT_EQ(files.back().counter, 46);
  EXPECT_NE(ReadText(dir_ / files.back().name).find("this run"), std::string::npos);
  for (std::size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(fs::exists(earlier[i]), i >= 6) << i;
  EXPECT_TRUE(fs::exists(dir_ / "other_1.log"));
}

// Files that other runs still write are never removed and still count toward the limits: with
// 45 files of earlier runs, 5 of them held, the oldest closed files go until 39 are left, and the
// run's own file makes 40.
TEST_F(LoggerFiles, FilesOtherRunsHoldStillCountWhenARunStarts) {
  const auto earlier = PlaceEarlierRuns(45);
  const std::vector<std::size_t> heldIndexes = {0, 1, 3, 20, 44};
  std::vector<logger::LogFileHold> holds;
  for (const auto index : heldIndexes) {
    holds.emplace_back(earlier[index]);
    ASSERT_TRUE(holds.back().Held());
  }

  InitStamped(3'000'000, 40, 15'000'000);
  HALVO_LOG_INFO("this run");
  Logger::Instance().Stop();

  EXPECT_EQ(LogFiles().size(), 40u);
  // Closed files go oldest first, past the held ones: 2, 4, 5, 6, 7 and 8 (zero-based).
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const bool held = std::find(heldIndexes.begin(), heldIndexes.end(), i) != heldIndexes.end();
    EXPECT_EQ(fs::exists(earlier[i]), held || i > 8) << i;
  }
}

// A run started within the second after another takes that run's file over (the library appends
// to a file of the name it would give): no place is left empty for a file it never opens, so the
// folder keeps 40 files.
TEST_F(LoggerFiles, ARunThatAppendsToTheFileOfTheRunBeforeItLeavesNoPlaceEmpty) {
  // The second may turn between placing the file and the run's open: the run then opens its own.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(dir_);
    const auto earlier = PlaceEarlierRuns(45);
    const auto runBefore = dir_ / fmt::format("kelto_halvo.log_{}.46.log", NowStamp());
    std::ofstream(runBefore) << "the run before\n";

    InitStamped(3'000'000, 40, 15'000'000);
    HALVO_LOG_INFO("this run");
    Logger::Instance().Stop();

    if (LogFiles().back().name != runBefore.filename()) continue;
    EXPECT_EQ(LogFiles().size(), 40u);
    EXPECT_NE(ReadText(runBefore).find("this run"), std::string::npos);
    for (std::size_t i = 0; i < earlier.size(); ++i) EXPECT_EQ(fs::exists(earlier[i]), i >= 6) << i;
    return;
  }
  FAIL() << "the run never took over the file of the run before it";
}

// Text from outside can be of any length; an ordinary record carries at most 1,000,000 bytes of
// message, whole characters, and says how many bytes it left out.
TEST_F(LoggerFiles, OrdinaryRecordsCarryAtMostOneMillionBytesOfMessage) {
  const auto leftOut = [](std::size_t bytes) { return fmt::format(fmt::runtime(logger::kLeftOutMarker), bytes); };
  InitStamped(3'000'000, 40, 15'000'000);
  const std::string accent = "\u00e9";  // two bytes in UTF-8
  struct Row {
    std::string text;
    std::string expected;
    const char* why;
  } rows[] = {
      {std::string(1'000'000, 'a'), std::string(1'000'000, 'a'), "1,000,000 bytes are written whole"},
      {std::string(1'000'001, 'b'), std::string(1'000'000, 'b') + leftOut(1), "one byte more is cut"},
      {std::string(999'999, 'c') + accent, std::string(999'999, 'c') + leftOut(2),
       "a character is not split"},
      {std::string(30'000'000, 'd'), std::string(1'000'000, 'd') + leftOut(29'000'000), "a huge text"},
  };
  for (const auto& row : rows) HALVO_LOG_INFO("{}", row.text);
  Logger::Instance().Log(LogLevel::info, __FILE__, __LINE__, L"{}", std::wstring(1'000'001, L'w'));
  Logger::Instance().Log(LogLevel::info, __FILE__, __LINE__, L"{}", std::wstring(999'999, L'v') + L"\u00e9");
  HALVO_LOG_SYSTEM_ERROR(error, 2, "Failed: {}", std::string(2'000'000, 'e'));
  Logger::Instance().LogWithoutLocation(LogLevel::info, "[CURL] {}", std::string(1'000'010, 'f'));

  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), std::size(rows) + 4);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto at = lines[i].find("] ") + 2;
    EXPECT_TRUE(lines[i].substr(at) == rows[i].expected) << rows[i].why;
  }
  const auto wide = lines[std::size(rows)];
  EXPECT_TRUE(wide.substr(wide.find("] ") + 2) == std::string(1'000'000, 'w') + leftOut(1));
  const auto wideAccent = lines[std::size(rows) + 1];
  EXPECT_TRUE(wideAccent.substr(wideAccent.find("] ") + 2) == std::string(999'999, 'v') + leftOut(2));
  const auto systemError = lines[std::size(rows) + 2];
  EXPECT_TRUE(systemError.substr(systemError.find("] ") + 2) ==
              "Failed: " + std::string(999'992, 'e') + leftOut(1'000'008) + " " + logger::FormatSystemError(2));
  const auto withoutLocation = lines[std::size(rows) + 3];
  EXPECT_TRUE(withoutLocation.ends_with(" [CURL] " + std::string(999'993, 'f') + leftOut(17)));
}

// A cut record's kept part is masked before it is cut back to the bound, and masking changes its
// length: the count left out is the bytes beyond the formatted 1,000,000 plus those of the masked
// part that the bound cut off, never measured against the text before masking.
TEST_F(LoggerFiles, ACutRecordCountsWhatItLeftOutOfTheMaskedText) {
  constexpr std::size_t kFullSize = logger::kMaxLogRecordBytes + 100;
  constexpr std::size_t kShortUrls = 2'000;
  const std::string url = "https://user:" + std::string(5'000, 'p') + "@host.test/setup.exe ";
  const std::string maskedUrl = "https://***:***@host.test/setup.exe ";
  // Each grows by six bytes when masked: "u@" becomes "***:***@".
  std::string shortUrls;
  std::string maskedShortUrls;
  for (std::size_t i = 0; i < kShortUrls; ++i) {
    shortUrls += "//u@h/ ";
    maskedShortUrls += "//***:***@h/ ";
  }
  const auto filled = [](std::string text) {
    text.resize(kFullSize, 'x');
    return text;
  };
  // The formatted part (the first kMaxLogRecordBytes of the text) as masked.
  const auto maskedFormatted = [](const std::string& maskedStart, std::size_t unmaskedStart) {
    return maskedStart + std::string(logger::kMaxLogRecordBytes - unmaskedStart, 'x');
  };
  struct Row {
    std::string text;
    std::string masked;  // the formatted part, masked
    const char* why;
  } rows[] = {
      {filled(url), maskedFormatted(maskedUrl, url.size()),
       "masking shortens the formatted part below the bound: nothing more is cut from it"},
      {filled(url + shortUrls), maskedFormatted(maskedUrl + maskedShortUrls, url.size() + shortUrls.size()),
       "masking shortens the password but lengthens the short URLs, past the bound: what it grew by is cut "
       "off too"},
  };
  InitStamped(3'000'000, 40, 15'000'000);
  for (const auto& row : rows) HALVO_LOG_INFO("{}", row.text);
  Logger::Instance().Stop();

  const auto lines = Lines(AllText());
  ASSERT_EQ(lines.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].why);
    const auto& row = rows[i];
    ASSERT_EQ(row.text.size(), kFullSize);
    const std::size_t kept = std::min(row.masked.size(), logger::kMaxLogRecordBytes);
    const std::size_t leftOut = (kFullSize - logger::kMaxLogRecordBytes) + (row.masked.size() - kept);
    const auto message = lines[i].substr(lines[i].find("] ") + 2);
    const auto expected = row.masked.substr(0, kept) + fmt::format(fmt::runtime(logger::kLeftOutMarker), leftOut);
    EXPECT_EQ(message.size(), expected.size());
    EXPECT_TRUE(message == expected) << message.substr(message.size() - std::min<std::size_t>(message.size(), 40));
    EXPECT_EQ(message.find("ppp"), std::string::npos);
  }
}

TEST(LoggerCapture, SeesLinesAfterAnotherTestStoppedTheLogger) {
  Logger::Instance().Stop();
  test::LogCapture log;
  HALVO_LOG_INFO("captured {}", 1);
  HALVO_LOG_INFO("captured {}", 2);
  EXPECT_TRUE(log.Contains("] captured 1"));
  EXPECT_EQ(log.Count("captured"), 2);
}

TEST(LoggerThreads, ThreadNameSetsASixCharacterTagPerThread) {
  std::string otherTag;
  std::thread([&] {
    EXPECT_EQ(Logger::ThreadName("watchdog-thread"), "watchd");
    otherTag = Logger::ThreadTag();
    EXPECT_EQ(Logger::ThreadName("ab"), "ab    ");
    EXPECT_EQ(Logger::ThreadTag(), fmt::format("ab    :{}", ::syscall(SYS_gettid)));
  }).join();
  EXPECT_TRUE(otherTag.starts_with("watchd:")) << otherTag;
  EXPECT_EQ(Logger::ThreadName(""), "      ");
  EXPECT_EQ(Logger::ThreadTag(), fmt::format("      :{}", ::syscall(SYS_gettid)));
}

TEST(LoggerSystemErrors, FormatsErrnoCodesWithTheirSystemText) {
  struct Row {
    int code;
    std::string expected;
  } rows[] = {
      {0, ""},
      {2, "Error: 0x2, Message: No such file or directory"},
      {13, "Error: 0xd, Message: Permission denied"},
      {0x80002, "Error: 0x80002, Message: No such file or directory"},  // facility 8: low word looked up
      {99999, "Error: 0x1869f"},
  };
  for (const auto& row : rows) EXPECT_EQ(logger::FormatSystemError(row.code), row.expected) << row.code;
  EXPECT_EQ(logger::SystemErrorText(0), "");
  EXPECT_EQ(logger::SystemErrorText(99999), "");
}

}  // namespace
}  // namespace halvo
