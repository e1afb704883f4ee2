/*
 * Checks the process-wide distress monitor, where Capture files each signal into one of three
 * lists by severity, keeps capture order and duplicates, and also writes a log record;
 * SeverityName turns a severity into a name. Earlier tests leave signals in the singleton, so each
 * test takes the list sizes with Now before capturing and reads back only the new tail with Since.
 * Further tests cover a message longer than one log record and a capture made while the logger is
 * stopped.
 */
#include "common/monitoring/distress_monitor.h"

#include <gtest/gtest.h>

#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

// The monitor is process-wide; each test looks only at what it added.
struct Sizes {
  std::size_t internal, warn, error;
};

// Records the three list lengths before a test captures anything; Since later uses them as start
// offsets.
Sizes Now() {
  const auto& monitor = DistressMonitor::Instance();
  return {monitor.List(0).size(), monitor.List(1).size(), monitor.List(2).size()};
}

// Joins code and message with a bar so a whole tail compares as one vector; the severity goes to
// List as given, so an unknown one reads whatever list List picks for it.
std::vector<std::string> Since(int severity, std::size_t from) {
  std::vector<std::string> signals;
  const auto& list = DistressMonitor::Instance().List(severity);
  for (auto i = from; i < list.size(); ++i) signals.push_back(list[i].code + "|" + list[i].message);
  return signals;
}

TEST(DistressMonitor, SortsSignalsBySeverityAndKeepsCaptureOrderAndDuplicates) {
  test::LogCapture log;
  const auto before = Now();
  auto& monitor = DistressMonitor::Instance();
  monitor.Capture(kDistressError, "KELTOPM_LOAD_API_FAILED", "load failed");
  monitor.Capture(kDistressWarn, "CACHENODE_BAD_CACHENODE_LIST", "bad list");
  monitor.Capture(0, "INTERNAL_A", "first");
  // Severities 3 and -1 are neither warn nor error, and the expectations below show they land in
  // the internal list, list 0.
  monitor.Capture(3, "INTERNAL_B", "severity 3");
  monitor.Capture(-1, "INTERNAL_C", "negative");
  monitor.Capture(kDistressError, "KELTOPM_LOAD_API_FAILED", "load failed");

  EXPECT_EQ(Since(0, before.internal),
            (std::vector<std::string>{"INTERNAL_A|first", "INTERNAL_B|severity 3", "INTERNAL_C|negative"}));
  EXPECT_EQ(Since(1, before.warn), (std::vector<std::string>{"CACHENODE_BAD_CACHENODE_LIST|bad list"}));
  EXPECT_EQ(Since(2, before.error),
            (std::vector<std::string>{"KELTOPM_LOAD_API_FAILED|load failed", "KELTOPM_LOAD_API_FAILED|load failed"}));
  // List answers an unknown severity such as 99 with the internal list, so both tails match.
  EXPECT_EQ(Since(99, before.internal), Since(0, before.internal));

  // Warnings at warning severity, errors and internal signals at error severity, from the monitor's file.
  EXPECT_EQ(log.Count(" E "), 5);
  // Five error records are two errors plus three internal signals; only the bad-list signal is a
  // warning.
  EXPECT_EQ(log.Count(" W "), 1);
  // All six records carry the monitor's own source file in their prefix.
  EXPECT_EQ(log.Count("distress_monitor.cpp:"), 6);
  EXPECT_TRUE(log.Contains("] CACHENODE_BAD_CACHENODE_LIST: bad list\n"));
}

TEST(DistressMonitor, NamesSeverities) {
  const struct Row {
    int severity;
    std::string_view name;
  } rows[] = {{1, "warn"}, {2, "error"}, {0, "internal"}, {3, "internal"}, {-2, "internal"}};
  for (const auto& row : rows) EXPECT_EQ(DistressMonitor::SeverityName(row.severity), row.name) << row.severity;
}

// A signal carrying a whole outside answer is kept whole, and logged without one huge record.
TEST(DistressMonitor, AMessageLongerThanOneRecordIsLoggedInPiecesAndKeptWhole) {
  test::LogCapture log;
  const auto before = Now();
  // The x run is three times the record limit, so the log needs at least three pieces to hold it.
  const std::string message = "answer [" + std::string(3 * logger::kMaxLogRecordBytes, 'x') + "]";
  DistressMonitor::Instance().Capture(kDistressError, "KELTO_CATALOG_BAD_URL_JSON", message);
  EXPECT_EQ(Since(2, before.error), (std::vector<std::string>{"KELTO_CATALOG_BAD_URL_JSON|" + message}));
  // The 200 bytes of slack leave room for each record's prefix around its piece of the message.
  EXPECT_LE(log.LongestLine(), logger::kMaxLogRecordBytes + 200);
  EXPECT_TRUE(log.Contains("KELTO_CATALOG_BAD_URL_JSON: answer [xxx")) << log.Text().substr(0, 300);
  // At least three log lines carry a run of x, which shows the message was split rather than cut
  // off.
  EXPECT_GE(log.Count("xxxxxxxxxx"), 3);
}

TEST(DistressMonitor, KeepsSignalsCapturedBeforeTheLoggerStarts) {
  // With the logger stopped, Capture falls back to stderr, and the captured text shows the raw
  // format string, not the code and message.
  Logger::Instance().Stop();
  const auto before = Now();
  ::testing::internal::CaptureStderr();
  DistressMonitor::Instance().Capture(kDistressError, "KELTO_CATALOG_INIT_FAILED", "early");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Agent logger not initialized! Messages going to console only: {}: {}\n");
  // The signal is still kept in the error list although it was never logged.
  EXPECT_EQ(Since(2, before.error), (std::vector<std::string>{"KELTO_CATALOG_INIT_FAILED|early"}));
}

}  // namespace
}  // namespace halvo
