// The KeltoWPM tool's report files: the scan report matched against a few policy patches, and
// the apply report against the patches that were sent, each with the tool's per-patch data.
// A document holding the report under its key is read the way the engine reads the file; any
// other document is taken as the report itself.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utility/json_utils.h"
#include "patchers/keltowpm/keltowpm_reports.h"
#include "support/fuzz_support.h"

namespace {

using nlohmann::json;
namespace wpm = halvo::keltowpm;

halvo::Patch MakePatch(const std::string& id, const std::string& product, const std::string& title) {
  halvo::Patch patch;
  patch.id = id;
  patch.productId = product;
  patch.title = title;
  return patch;
}

const halvo::PolicyPatchMap& PolicyPatches() {
  static const halvo::PolicyPatchMap patches = {
      {"p-reader", MakePatch("p-reader", "prod-reader", "Adobe Acrobat Reader")},
      {"p-dotnet", MakePatch("p-dotnet", "prod-dotnet", ".NET Framework 4.8")},
      {"p-firefox", MakePatch("p-firefox", "prod-firefox", "Mozilla Firefox (x64)")},
  };
  return patches;
}

const std::vector<halvo::PatchReportEntry>& SentEntries() {
  static const std::vector<halvo::PatchReportEntry> entries = [] {
    std::vector<halvo::PatchReportEntry> made(2);
    made[0].patch = MakePatch("wpm-1", "prod-reader", "Adobe Acrobat Reader");
    made[1].patch = MakePatch("wpm-2", "prod-dotnet", ".NET Framework 4.8");
    return made;
  }();
  return entries;
}

const json& ReportIn(const json& document, std::string_view key) {
  if (document.is_object() && document.contains(key) && !document.at(key).is_null()) return document.at(key);
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = halvo::fuzz::AsText(data, size);
  // The engine refuses a deeper report before it parses it.
  try {
    halvo::json_utils::CheckDocumentNesting(text);
  } catch (const std::runtime_error&) {
    return 0;
  }
  const auto document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return 0;
  try {
    wpm::ParseScanReport(ReportIn(document, wpm::kScanReportKey), PolicyPatches());
  } catch (const json::exception&) {
  }
  for (const bool rebootPending : {false, true}) {
    try {
      wpm::ParseApplyReport(ReportIn(document, wpm::kApplyReportKey), SentEntries(), rebootPending);
    } catch (const json::exception&) {
    }
  }
  return 0;
}
