/*
 * Turns the tool's JSON reports into scan and apply results. Both parsers walk the array under
 * "patch_list" and build each kept patch's tool data with MakeWpmData; a missing or null list
 * yields an empty result. The scan parser keeps only patches whose product matches a policy patch
 * title, through a title index built once per report. The apply parser keeps only elements whose
 * identifier is one of the applied entries. Wrong JSON types in a kept element surface as the JSON
 * library's exceptions.
 */
#include "patchers/keltowpm/keltowpm_reports.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/logger/logger.h"

namespace halvo::keltowpm {
namespace {

using nlohmann::json;

constexpr int kLibraryKeltoWpm = static_cast<int>(PatchLibrary::KeltoWpm);
constexpr std::string_view kDotNet = ".NET";

std::string Upper(std::string_view text) {
  std::string result(text);
  for (auto& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::string StringOr(const json& object, const char* key, std::string fallback = {}) {
  return object.contains(key) ? object.at(key).get<std::string>() : std::move(fallback);
}

std::optional<std::string> OptionalString(const json& object, const char* key) {
  if (!object.contains(key)) return std::nullopt;
  return object.at(key).get<std::string>();
}

// The leading decimal digits of the text, as the library writes sizes: "12abc" is 12. A text
// that does not start with a digit (a sign, a blank, a letter) or whose digits do not fit in 64
// bits has no size; a sign must never wrap around to a huge one.
std::optional<std::uint64_t> LeadingSize(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars on an unsigned type accepts neither a sign nor leading blanks, so "-5" and " 5"
  // give invalid_argument. "99999999999999999999" gives result_out_of_range.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

bool HasPatchList(const json& report) {
  // A report without the list, or with a null one, counts as having no patches rather than as an
  // error.
  return report.is_object() && report.contains(kPatchListKey) && !report.at(kPatchListKey).is_null();
}

}  // namespace

std::shared_ptr<WpmData> MakeWpmData(const json& patch) {
  if (!patch.is_object()) {
    // Raised as the same type_error the library throws from get<>, so a caller catching that also
    // handles a non-object patch.
    throw json::type_error::create(302, std::string("type must be object, but is ") + patch.type_name(), &patch);
  }
  auto data = std::make_shared<WpmData>();
  if (patch.contains("needsSerialization")) data->needsSerialization = patch.at("needsSerialization").get<bool>();
  if (patch.contains("downloadSize")) {
    const auto& size = patch.at("downloadSize");
    // Only a string is parsed: "1024 KB" gives 1024, while a JSON number such as 1024 leaves the
    // size empty and logs an error instead of throwing.
    data->downloadSize = size.is_string() ? LeadingSize(size.get_ref<const std::string&>()) : std::nullopt;
    if (!data->downloadSize) HALVO_LOG_ERROR("Failed to parse downloadSize [{}]", size.dump());
  }
  // Compared case-sensitively with the exact string "NEVER": "never", null or any other value
  // counts as needing a reboot. Only a missing key means no reboot.
  data->requiresReboot = patch.contains("rebootExpectation") && patch.at("rebootExpectation") != json("NEVER");
  data->publishDate = OptionalString(patch, "publishDate");
  data->resultStatus = OptionalString(patch, "resultStatus");
  data->category = OptionalString(patch, "type");
  data->cveNumbers = OptionalString(patch, "cveNumbers");
  data->product = OptionalString(patch, "product");
  data->description = OptionalString(patch, "description");
  if (patch.contains("errorCodes")) {
    const auto& codes = patch.at("errorCodes");
    if (!codes.is_array()) {
      throw json::type_error::create(302, std::string("type must be array, but is ") + codes.type_name(), &codes);
    }
    for (const auto& code : codes) {
      ErrorCodeEntry entry;
      patch_error::SdkResultFromJson(code, entry);
      data->errorCodes.push_back(std::move(entry));
    }
  }
  return data;
}

int SeverityToImpact(std::string_view severity) {
  // Case is folded first, so "Important" becomes "IMPORTANT" and is critical; "Moderate" or an
  // empty severity is recommended.
  const auto upper = Upper(severity);
  return (upper == "CRITICAL" || upper == "IMPORTANT") ? static_cast<int>(Impact::Critical)
                                                       : static_cast<int>(Impact::Recommended);
}

namespace {

// The policy patches' titles in upper case, in the map's order: made once per report, since
// every reported patch is matched against all of them.
using TitleIndex = std::vector<std::pair<std::string, const Patch*>>;

TitleIndex IndexTitles(const PolicyPatchMap& policyPatches) {
  TitleIndex titles;
  titles.reserve(policyPatches.size());
  // Holds pointers into policyPatches, so the index is valid only while that map is alive and
  // unchanged. Each caller uses it within one call.
  for (const auto& [uid, patch] : policyPatches) titles.emplace_back(Upper(patch.title), &patch);
  return titles;
}

std::optional<Patch> FindIn(const TitleIndex& titles, const std::string& product, const std::string& name) {
  // An empty product would be "contained" in every title and pick an arbitrary patch.
  if (!product.empty()) {
    const auto wanted = Upper(product);
    // For a product beginning with ".NET" in any case, any title beginning with ".NET" matches, so
    // ".net runtime 8" picks a ".NET Framework 4.8" title if that title comes first. Otherwise the
    // upper-cased product must appear inside the title.
    const bool wantedDotNet = wanted.starts_with(kDotNet);
    for (const auto& [title, patch] : titles) {
      if ((wantedDotNet && title.starts_with(kDotNet)) || title.find(wanted) != std::string::npos) {
        HALVO_LOG_INFO("3PP product for patch '{}' found: '{}' | '{}'", name, product, patch->title);
        return *patch;
      }
    }
  }
  HALVO_LOG_INFO("product for patch '{}' NOT found: '{}' ", name, product);
  return std::nullopt;
}

}  // namespace

std::optional<Patch> FindPolicyPatch(const std::string& product, const std::string& name,
                                     const PolicyPatchMap& policyPatches) {
  return FindIn(IndexTitles(policyPatches), product, name);
}

ApplyResult ParseApplyReport(const json& report, const std::vector<PatchReportEntry>& entries, bool rebootPending) {
  ApplyResult result;
  if (!HasPatchList(report)) return result;
  std::unordered_map<std::string, Patch> applied;
  // try_emplace keeps the first entry for a repeated id.
  for (const auto& entry : entries) applied.try_emplace(entry.patch.id, entry.patch);

  for (const auto& element : report.at(kPatchListKey)) {
    // at() throws when an element lacks "identifier", even for an element that would be skipped.
    const auto identifier = element.at("identifier").get<std::string>();
    const auto patch = applied.find(identifier);
    if (patch == applied.end()) continue;
    auto data = MakeWpmData(element);
    const int status = patch_types::ParseApprovalStatus(element.at("status").get<std::string>());
    // Only a patch that went in can be waiting for the reboot.
    const bool waitsForReboot = rebootPending && status == static_cast<int>(ApprovalStatus::Installed);
    // A patch named twice in the report keeps its first result. The error part is always code 0
    // with an empty message.
    result.payload.try_emplace(identifier, PatchError(0, ""), status, kLibraryKeltoWpm, patch->second, waitsForReboot,
                               std::move(data), std::string(), std::string());
  }
  return result;
}

ScanResult ParseScanReport(const json& report, const PolicyPatchMap& policyPatches) {
  ScanResult result;
  if (!HasPatchList(report)) return result;
  const auto titles = IndexTitles(policyPatches);
  for (const auto& element : report.at(kPatchListKey)) {
    // Elements that are not objects, or that have no product, are skipped silently. A matched
    // element without "identifier" or "status" throws.
    if (!element.is_object() || !element.contains("product") || element.at("product").is_null()) continue;
    const auto product = element.at("product").get<std::string>();
    const auto name = StringOr(element, "name");
    const auto matched = FindIn(titles, product, name);
    if (!matched) continue;
    Patch patch;
    patch.id = element.at("identifier").get<std::string>();
    // The new patch takes only the product id from the policy patch; its title is the tool's name.
    patch.productId = matched->productId;
    patch.providers = {kLibraryKeltoWpm};
    patch.title = name;
    patch.impact = SeverityToImpact(StringOr(element, "severity"));
    patch.type = static_cast<int>(PatchType::Patch);
    auto data = MakeWpmData(element);
    const int status = patch_types::ParseApprovalStatus(element.at("status").get<std::string>());
    // The key is copied before the call because patch is moved in the same call, and the order in
    // which arguments are evaluated is unspecified.
    auto uid = patch.id;
    result.payload.try_emplace(std::move(uid),
                               PatchScanResult::Init(status, static_cast<int>(PatchState::NotPatched), kLibraryKeltoWpm,
                                                     std::move(patch), std::move(data), std::string(), std::string()));
  }
  return result;
}

}  // namespace halvo::keltowpm
