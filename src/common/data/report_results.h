#pragma once
// What the patch manager's operations return to the use cases, which render them as
// the command reports. Each record begins with a PatchError-like code and message.
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/data/operation_result.h"
#include "common/data/patch_records.h"

namespace halvo {

// The scan part of a report: the entries of all engines, engine after engine.
struct PatchScanReport {
  std::int32_t code = 0;
  std::string message;
  std::vector<PatchReportEntry> entries;
  // Product id to the installed version the scan found; the first engine's value wins.
  std::unordered_map<std::string, std::string> productTexts;

  // The installed version recorded for the product, or an empty text.
  std::string GetInstalledVersion(const std::string& productId) const;
};

// The result of a scan: its report and the outcome of the download stage (a fresh
// DownloadResult when no download stage ran).
struct ScanOutcome {
  PatchScanReport scanReport;
  DownloadResult downloadReport;
};

// The apply part of an apply report.
struct PatchApplyReport {
  std::int32_t code = 0;
  std::string message;
  std::vector<PatchReportEntry> entries;
};

// The result of an apply: what was applied, then the scan that verified it (or the
// scan that failed before anything was applied).
struct ApplyReportResult {
  PatchApplyReport applyReport;
  PatchScanReport scanReport;
};

struct ProductListEntry {
  std::string product;  // the key under which the engine listed the product
  int state = 0;        // PatchState: 1 up to date, 2 update available

  bool operator==(const ProductListEntry&) const = default;
};

// The result of a listing: one list per engine that listed something, by provider id.
struct ProductListReport {
  std::int32_t code = 0;
  std::string message;
  std::map<int, std::vector<ProductListEntry>> products;
};

struct ProductUpgradeEntry {
  std::string productId;
  std::int32_t code = 0;
  std::string message;
  std::int32_t status = 0;  // ApprovalStatus

  bool operator==(const ProductUpgradeEntry&) const = default;
};

struct UpgradeReport {
  std::int32_t code = 0;
  std::string message;
  std::vector<ProductUpgradeEntry> statuses;
};

// The names under which the report writer knows these records.
using ScanReportResult = ScanOutcome;
using ListReportResult = ProductListReport;
using UpgradeReportResult = UpgradeReport;
using PatchDownloadReport = DownloadResult;

}  // namespace halvo
