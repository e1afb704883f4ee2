/*
 * Turns each use-case result into the JSON document for its command. Every public constructor
 * builds the document and passes it, with the command type and monTime, to the private
 * constructor, which keeps only the serialized text. Most documents start from
 * report_json::ReportDocument(monTime) and get one key per report, while a failed list is built
 * separately. Apply, Scan and OsApply results each carry two reports, so their documents hold two
 * keys.
 */
#include "cli/output_boundary/output_boundary.h"

#include "cli/output_boundary/report_json.h"

namespace halvo {
namespace {

// Keys are set in list order on the base document, so a key that is already present, or given
// twice, keeps the last value.
nlohmann::json Document(std::int64_t monTime, std::initializer_list<std::pair<const char*, nlohmann::json>> reports) {
  auto document = report_json::ReportDocument(monTime);
  for (const auto& [key, report] : reports) document[key] = report;
  return document;
}

nlohmann::json ListDocument(const ListReportResult& result, std::int64_t monTime) {
  // A failed list gets a document holding only monTime and the error fields from SetError; it does
  // not start from ReportDocument and has no products key.
  if (result.code != 0) {
    nlohmann::json document = {{"monTime", report_json::MonTimeValue(monTime)}};
    report_json::SetError(document, result.code, result.message);
    return document;
  }
  return Document(monTime, {{"products", report_json::ListProducts(result.products)}});
}

// Shared by the Download document and the download part of the Scan document, so both reports have
// the same shape.
nlohmann::json DownloadReport(const DownloadResult& result) {
  return report_json::DownloadReport(result.code, result.message, result.succeeded, result.failed, result.deleted);
}

}  // namespace

OutputBoundary::OutputBoundary(const DownloadResult& result, std::int64_t monTime)
    : OutputBoundary(CommandType::Download, monTime, Document(monTime, {{"patch_download_report", DownloadReport(result)}})) {}

// One result fills two keys, the apply report and the scan report, each built from its own code,
// message and entries.
OutputBoundary::OutputBoundary(const ApplyReportResult& result, std::int64_t monTime)
    : OutputBoundary(CommandType::Apply, monTime,
                     Document(monTime, {{"patch_apply_report",
                                         report_json::PatchReport(result.applyReport.code, result.applyReport.message,
                                                                  result.applyReport.entries)},
                                        {"patch_scan_report",
                                         report_json::PatchReport(result.scanReport.code, result.scanReport.message,
                                                                  result.scanReport.entries)}})) {}

// A scan also reports the downloads it made, under the same key the Download command uses.
OutputBoundary::OutputBoundary(const ScanReportResult& result, std::int64_t monTime)
    : OutputBoundary(CommandType::Scan, monTime,
                     Document(monTime, {{"patch_download_report", DownloadReport(result.downloadReport)},
                                        {"patch_scan_report",
                                         report_json::PatchReport(result.scanReport.code, result.scanReport.message,
                                                                  result.scanReport.entries)}})) {}

OutputBoundary::OutputBoundary(const ListReportResult& result, std::int64_t monTime)
    : OutputBoundary(CommandType::List, monTime, ListDocument(result, monTime)) {}

OutputBoundary::OutputBoundary(const UpgradeReportResult& result, std::int64_t monTime)
    : OutputBoundary(CommandType::Upgrade, monTime,
                     Document(monTime, {{"patch_upgrade_report",
                                         report_json::UpgradeReport(result.code, result.message, result.statuses)}})) {}

// OsPatchReportResult is the scan result of the OS commands, so it is tagged CommandType::OsScan.
OutputBoundary::OutputBoundary(const OsPatchReportResult& result, std::int64_t monTime)
    : OutputBoundary(CommandType::OsScan, monTime,
                     Document(monTime, {{"os_patch_scan_report",
                                         report_json::OsReport(result.code, result.message, result.payload)}})) {}

// Like Apply, the OS apply document also carries a scan report, under the same key the OsScan
// document uses.
OutputBoundary::OutputBoundary(const OsApplyReportResult& result, std::int64_t monTime)
    : OutputBoundary(CommandType::OsApply, monTime,
                     Document(monTime, {{"os_patch_apply_report",
                                         report_json::OsReport(result.applyReport.code, result.applyReport.message,
                                                               result.applyReport.payload)},
                                        {"os_patch_scan_report",
                                         report_json::OsReport(result.scanReport.code, result.scanReport.message,
                                                               result.scanReport.payload)}})) {}

// Only the dumped text is kept, so the document is serialized once, here at construction.
OutputBoundary::OutputBoundary(CommandType commandType, std::int64_t monTime, const nlohmann::json& document)
    : monTime_(monTime), commandType_(commandType), json_(report_json::Dump(document)) {}

}  // namespace halvo
