#include "common/logger/log_pieces.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace halvo {
namespace {

using logger::kMaxLogRecordBytes;

// The message of every record written from this file, without the time and location columns.
std::vector<std::string> Records(const std::string& logText) {
  std::vector<std::string> records;
  std::istringstream in(logText);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("log_pieces_test.cpp:");
    if (at != std::string::npos) {
      records.push_back(line.substr(line.find("] ", at) + 2));
    } else if (!records.empty()) {
      records.back() += "\n" + line;  // a record that holds line breaks
    }
  }
  return records;
}

TEST(LogInPieces, LongTextGoesOutAsSeveralRecordsAndNothingIsLost) {
  std::string digits;
  while (digits.size() < 2 * kMaxLogRecordBytes + 12345) digits += std::to_string(digits.size() % 10);
  std::string lines;
  for (int i = 0; lines.size() < 2 * kMaxLogRecordBytes; ++i) lines += "line " + std::to_string(i) + "\n";
  struct Row {
    std::string text;
    std::size_t records;
    bool cutsAfterLineBreaks;
    const char* why;
  } rows[] = {
      {"short", 1, false, "one record"},
      {std::string(kMaxLogRecordBytes, 'x'), 1, false, "at the limit, still one record"},
      // The documented limit by its number.
      {std::string(1'000'000, 'y'), 1, false, "1,000,000 bytes are one record"},
      {std::string(1'000'001, 'z'), 2, false, "1,000,001 bytes are split"},
      {digits, 3, false, "no line break: cut at the limit"},
      {lines, 3, true, "cut after a line break"},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    HALVO_LOG_IN_PIECES(info, "Answer: [", row.text, "]");
    const auto records = Records(log.Text());
    ASSERT_EQ(records.size(), row.records) << row.why;
    std::string joined;
    for (const auto& record : records) {
      EXPECT_LE(record.size(), kMaxLogRecordBytes + 10) << row.why;
      joined += record;
      // The log file ends a record with a line break only where it has none of its own.
      if (row.cutsAfterLineBreaks && &record != &records.front()) {
        EXPECT_TRUE(record.starts_with("line ")) << row.why << ": " << record.substr(0, 20);
      }
    }
    EXPECT_TRUE(records.front().starts_with("Answer: [")) << row.why;
    EXPECT_TRUE(records.back().ends_with("]")) << row.why;
    if (!row.cutsAfterLineBreaks) {
      EXPECT_TRUE(joined == "Answer: [" + row.text + "]") << row.why;
    }
  }
}

}  // namespace
}  // namespace halvo
