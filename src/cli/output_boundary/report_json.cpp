/*
 * Builds the JSON pieces that make up the command reports: one object per patch record, "data"
 * arrays with an optional "error" beside them, and the top members every report shares (distress
 * signals from the process-wide monitor, and monTime). Each builder returns an nlohmann::json
 * value that callers put together into one document and turn into text with Dump. Because Dump
 * checks UTF-8 strictly, a bad byte in any string throws only at that last step, not when the
 * piece holding it was built.
 */
#include "cli/output_boundary/report_json.h"

#include <chrono>

#include "common/monitoring/distress_monitor.h"

namespace halvo::report_json {

std::string Dump(const nlohmann::json& document) {
  return document.dump(kJsonIndent, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::int64_t MonTimeValue(std::int64_t monTime) {
  // 0 means no time was given; any other value, negative ones included, is passed through
  // unchanged.
  if (monTime != 0) return monTime;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

nlohmann::json DistressSignals() {
  // push_back on a null json turns it into an array on the first call, so with no signals the
  // member stays null rather than [].
  nlohmann::json signals;  // null until the first signal
  const auto& monitor = DistressMonitor::Instance();
  // The order of this list fixes the output order; within one severity, the monitor's List order
  // is kept.
  for (int severity : {kDistressInternal, kDistressWarn, kDistressError}) {
    for (const auto& signal : monitor.List(severity)) {
      signals.push_back({{"code", signal.code},
                         {"message", signal.message},
                         {"type", std::string(DistressMonitor::SeverityName(severity))}});
    }
  }
  return signals;
}

void SetError(nlohmann::json& object, std::int32_t code, const std::string& message) {
  // With code 0 the object gets no "error" member at all, so success shows as its absence.
  if (code != 0) object["error"] = patch_error::ToJson(PatchError(code, message));
}

nlohmann::json PatchEntry(const PatchReportEntry& entry) {
  const Patch& patch = entry.patch;
  nlohmann::json object = {
      {"_action_", patch_types::ActionName(entry.action)},
      {"architecture", patch_types::ArchitectureName(patch.architecture)},
      {"identifier", patch.id},
      {"impact", patch_types::ImpactName(patch.impact)},
      {"installDate", entry.installDate},
      {"isDefault", entry.isDefault},
      {"libraryName", patch_types::LibraryName(entry.library)},
      {"productIdentifier", patch.productId},
      {"releaseDate", entry.releaseDate},
      {"status", patch_types::ApprovalStatusName(entry.status)},
      {"title", patch.title},
      {"type", patch_types::PatchTypeName(patch.type)},
      {"version", entry.version},
  };
  if (entry.providerData) {
    const nlohmann::json provider = entry.providerData->ToJson();
    // Provider data that is null, {} or [] adds nothing; a non-empty array or a scalar goes on to
    // update and throws there.
    const bool empty = provider.is_null() || ((provider.is_object() || provider.is_array()) && provider.empty());
    // update() refuses anything but an object with the library's type error.
    if (!empty) object.update(provider);
  }
  SetError(object, entry.error.code, entry.error.message);
  // Setting version again after the merge lets a non-empty entry version win over a provider
  // "version"; an empty one keeps whatever the provider set, or "" when it set nothing.
  if (!entry.version.empty()) object["version"] = entry.version;
  return object;
}

nlohmann::json PatchReport(std::int32_t code, const std::string& message, const std::vector<PatchReportEntry>& entries) {
  // Starting from an empty array gives "data": [] for zero entries, not null.
  nlohmann::json data = nlohmann::json::array();
  for (const auto& entry : entries) data.push_back(PatchEntry(entry));
  nlohmann::json report = {{"data", std::move(data)}};
  SetError(report, code, message);
  return report;
}

nlohmann::json DownloadReport(std::int32_t code, const std::string& message, std::uint32_t succeeded,
                              std::uint32_t failed, std::uint32_t deleted) {
  nlohmann::json report = {{"data", {{"deleted", deleted}, {"failed", failed}, {"succeeded", succeeded}}}};
  SetError(report, code, message);
  return report;
}

nlohmann::json ReportDocument(std::int64_t monTime) {
  // Both members are present in every report, though distress_signals may be null.
  return nlohmann::json{{"distress_signals", DistressSignals()}, {"monTime", MonTimeValue(monTime)}};
}

}  // namespace halvo::report_json
