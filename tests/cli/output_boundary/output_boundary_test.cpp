/*
 * Tests the report object that renders a command's result to JSON. It is built from a result value
 * and a monTime, exposes its command type, and keeps the text produced at construction. The cases
 * check the sorted top-level members for each of the seven result types, zero counters for an
 * empty scan, the error-only form of a failed list, and that later distress captures leave the
 * text unchanged.
 */
#include "cli/output_boundary/output_boundary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/monitoring/distress_monitor.h"

namespace halvo {
namespace {

using Json = nlohmann::json;

// Parses the rendered text so tests compare structure rather than formatting.
Json Parsed(const OutputBoundary& boundary) { return Json::parse(boundary.ToJson()); }

TEST(OutputBoundaryTest, EachCommandWritesItsTopMembersAndType) {
  struct Row {
    std::unique_ptr<OutputBoundary> boundary;
    CommandType type;
    std::vector<std::string> members;
  };
  // Each expected member list is sorted by byte order because nlohmann::json objects keep their
  // keys sorted and items() walks them in that order. distress_signals and monTime appear for
  // every type.
  std::vector<Row> rows;
  rows.push_back({std::make_unique<OutputBoundary>(DownloadResult{}, 1), CommandType::Download,
                  {"distress_signals", "monTime", "patch_download_report"}});
  rows.push_back({std::make_unique<OutputBoundary>(ApplyReportResult{}, 1), CommandType::Apply,
                  {"distress_signals", "monTime", "patch_apply_report", "patch_scan_report"}});
  rows.push_back({std::make_unique<OutputBoundary>(ScanReportResult{}, 1), CommandType::Scan,
                  {"distress_signals", "monTime", "patch_download_report", "patch_scan_report"}});
  rows.push_back({std::make_unique<OutputBoundary>(ListReportResult{}, 1), CommandType::List,
                  {"distress_signals", "monTime", "products"}});
  rows.push_back({std::make_unique<OutputBoundary>(UpgradeReportResult{}, 1), CommandType::Upgrade,
                  {"distress_signals", "monTime", "patch_upgrade_report"}});
  rows.push_back({std::make_unique<OutputBoundary>(OsPatchReportResult{}, 1), CommandType::OsScan,
                  {"distress_signals", "monTime", "os_patch_scan_report"}});
  rows.push_back({std::make_unique<OutputBoundary>(OsApplyReportResult{}, 1), CommandType::OsApply,
                  {"distress_signals", "monTime", "os_patch_apply_report", "os_patch_scan_report"}});
  for (const auto& row : rows) {
    EXPECT_EQ(row.boundary->GetCommandType(), row.type);
    std::vector<std::string> members;
    const auto json = Parsed(*row.boundary);
    for (const auto& [key, value] : json.items()) members.push_back(key);
    EXPECT_EQ(members, row.members) << static_cast<int>(row.type);
  }
}

TEST(OutputBoundaryTest, AScanWithoutDownloadStageStillReportsZeroCounters) {
  // A default ScanReportResult still gets a download object with all three counters at 0. Neither
  // object has an error member because the code is 0.
  const auto json = Parsed(OutputBoundary(ScanReportResult{}, 5));
  EXPECT_EQ(json["patch_download_report"], Json::parse(R"({"data": {"deleted": 0, "failed": 0, "succeeded": 0}})"));
  EXPECT_EQ(json["patch_scan_report"], Json::parse(R"({"data": []})"));
}

TEST(OutputBoundaryTest, AFailedListHoldsOnlyErrorAndMonTime) {
  // Both the warning captured here and the filled products map are left out, because a non-zero
  // code reduces the document to error and monTime.
  DistressMonitor::Instance().Capture(kDistressWarn, "W", "w");
  ListReportResult result;
  result.code = 3;
  result.message = "Failed to hash policy.";
  result.products[1] = {{"A", 1}};
  EXPECT_EQ(OutputBoundary(result, 42).ToJson(),
            "{\n  \"error\": {\n    \"code\": 3,\n    \"message\": \"Failed to hash policy.\"\n  },\n  \"monTime\": 42\n}");
}

TEST(OutputBoundaryTest, SignalsCapturedAfterRenderingDoNotReachTheText) {
  // The text is fixed at construction, so the error captured on the next line must not show.
  // distress_signals stays null and MonTime still returns 5.
  const OutputBoundary boundary(DownloadResult{}, 5);
  DistressMonitor::Instance().Capture(kDistressError, "LATE", "late");
  EXPECT_TRUE(Parsed(boundary)["distress_signals"].is_null());
  EXPECT_EQ(boundary.MonTime(), 5);
}

}  // namespace
}  // namespace halvo
