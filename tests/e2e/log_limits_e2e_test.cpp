// The log folder across runs of the real binary: each run opens a file of its own and closes it
// without rotating, and the folder still keeps at most 40 files and 15,000,000 bytes of them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/halvo_fixture.h"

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

}  // namespace
}  // namespace halvo::e2e
