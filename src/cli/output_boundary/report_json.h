#pragma once
// The JSON pieces of the command reports. Objects are nlohmann's ordered-by-key maps, so
// members come out in byte order of their keys whatever order they were set in.
// Templates cover the manager-level records, which only need the members used here.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/patch_error.h"
#include "common/data/patch_records.h"
#include "common/data/patch_types.h"
#include "common/global_names.h"

namespace halvo::report_json {

inline constexpr int kJsonIndent = 2;

// The document text: two blanks of indent, UTF-8 bytes unescaped, strict UTF-8 checking
// (invalid bytes raise nlohmann::json::type_error).
std::string Dump(const nlohmann::json& document);

// The given value, or the current time in whole seconds since 1970 when it is 0.
std::int64_t MonTimeValue(std::int64_t monTime);

// Null when nothing was captured; else internal signals, then warnings, then errors.
nlohmann::json DistressSignals();

// Sets "error" on an object when the code is not 0.
void SetError(nlohmann::json& object, std::int32_t code, const std::string& message);

// One patch line; provider data is merged in (a JSON that is neither null, empty nor an
// object raises nlohmann::json::type_error).
nlohmann::json PatchEntry(const PatchReportEntry& entry);

// "patch_scan_report" / "patch_apply_report".
nlohmann::json PatchReport(std::int32_t code, const std::string& message, const std::vector<PatchReportEntry>& entries);

// "patch_download_report".
nlohmann::json DownloadReport(std::int32_t code, const std::string& message, std::uint32_t succeeded,
                              std::uint32_t failed, std::uint32_t deleted);


// The top members every report has: "distress_signals" and "monTime".
nlohmann::json ReportDocument(std::int64_t monTime);

// "patch_upgrade_report"; entries need `productId`, `code`, `message` and `status`.
template <typename UpgradeEntryList>
nlohmann::json UpgradeReport(std::int32_t code, const std::string& message, const UpgradeEntryList& products) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& product : products) {
    nlohmann::json item = {{"productId", product.productId},
                           {"status", patch_types::ApprovalStatusName(static_cast<int>(product.status))}};
    SetError(item, product.code, product.message);
    data.push_back(std::move(item));
  }
  nlohmann::json report = {{"data", std::move(data)}};
  SetError(report, code, message);
  return report;
}

// "products" of a list report: one object per provider id, ascending; entries need
// `product` (the name written) and `state` (1 updated, 2 outdated, others left out).
template <typename ProductEntry>
nlohmann::json ListProducts(const std::map<int, std::vector<ProductEntry>>& products) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [providerId, entries] : products) {
    nlohmann::json provider = {{"libraryName", patch_types::LibraryName(providerId)},
                               {"outdated", nlohmann::json::array()},
                               {"updated", nlohmann::json::array()}};
    for (const auto& entry : entries) {
      if (entry.state == static_cast<int>(PatchState::Patched)) {
        provider["updated"].push_back(entry.product);
      } else if (entry.state == static_cast<int>(PatchState::NotPatched)) {
        provider["outdated"].push_back(entry.product);
      }
    }
    list.push_back(std::move(provider));
  }
  return list;
}

// One OS patch line; entries need `status`, `patch`, `error` and `installDate`, the patch
// `id`, `severity` (OsPatchType), `name`, `title`, `impact`, `type`, `cveNumbers`, `reboot`,
// `releaseDate`.
template <typename Entry>
nlohmann::json OsEntry(const Entry& entry) {
  nlohmann::json object = {
      {"cveNumbers", entry.patch.cveNumbers},
      {"identifier", entry.patch.id},
      {"impact", entry.patch.impact},
      {"installDate", entry.installDate},
      {"name", entry.patch.name},
      {"productIdentifier", std::string(global_names::kProductIdentifier)},
      {"reboot", entry.patch.reboot},
      {"releaseDate", entry.patch.releaseDate},
      {"severity", patch_types::OsPatchTypeName(static_cast<int>(entry.patch.severity))},
      {"status", patch_types::ApprovalStatusName(static_cast<int>(entry.status))},
      {"title", entry.patch.title},
      {"type", entry.patch.type},
  };
  SetError(object, entry.error.code, entry.error.message);
  return object;
}

// "os_patch_scan_report" / "os_patch_apply_report".
template <typename OsEntryList>
nlohmann::json OsReport(std::int32_t code, const std::string& message, const OsEntryList& entries) {
  nlohmann::json data = nlohmann::json::array();
  for (const auto& entry : entries) data.push_back(OsEntry(entry));
  nlohmann::json report = {{"data", std::move(data)}};
  SetError(report, code, message);
  return report;
}

}  // namespace halvo::report_json
