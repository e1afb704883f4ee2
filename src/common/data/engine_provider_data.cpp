/*
 * Renders the engines' provider payloads as JSON. Each ToJson is noexcept and catches any
 * exception raised while building the JSON, returning null in that case. All error lists go
 * through one helper that uses patch_error::SdkResultToJson, so every error code appears as a
 * decimal string with its key and message.
 */
#include "common/data/engine_provider_data.h"

#include <utility>

namespace halvo {
namespace {

// Keeps the vector's order; an empty vector gives an empty array, not null.
nlohmann::json ErrorCodesJson(const std::vector<ErrorCodeEntry>& errorCodes) {
  auto items = nlohmann::json::array();
  for (const auto& entry : errorCodes) items.push_back(patch_error::SdkResultToJson(entry));
  return items;
}

}  // namespace

OpswatData::OpswatData(std::int32_t signatureId, bool backgroundPatching)
    : signatureId(signatureId), backgroundPatching(backgroundPatching) {}

// The signature id and background flag keep their defaults of 0 and false.
OpswatData::OpswatData(std::vector<SdkResultInfo> errorCodes) : errorCodes(std::move(errorCodes)) {}

nlohmann::json OpswatData::ToJson() const noexcept {
  try {
    // An object built from a signature holds no errors and renders as null: the signature id and
    // the background flag never reach the JSON.
    if (errorCodes.empty()) return nullptr;
    return nlohmann::json{{"errorCodes", ErrorCodesJson(errorCodes)}};
  } catch (...) {
    return nullptr;
  }
}

CatalogPatcherProviderData::CatalogPatcherProviderData(std::vector<ErrorCodeEntry> errorCodes)
    : errorCodes(std::move(errorCodes)) {}

nlohmann::json CatalogPatcherProviderData::ToJson() const noexcept {
  try {
    return nlohmann::json{{"errorCodes", ErrorCodesJson(errorCodes)}};
  } catch (...) {
    return nullptr;
  }
}

namespace keltowpm {

nlohmann::json WpmData::ToJson() const noexcept {
  try {
    nlohmann::json out = nlohmann::json::object();
    out["needsSerialization"] = needsSerialization;
    out["requiresReboot"] = requiresReboot;
    if (downloadSize) out["downloadSize"] = *downloadSize;
    // Pairs each key with a pointer to its member so that the six optional strings share one
    // presence check; a new optional text needs only a new row. The default nlohmann::json object
    // sorts its keys, so the row order does not change the output.
    const std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {"publishDate", &publishDate}, {"resultStatus", &resultStatus}, {"category", &category},
        {"cveNumbers", &cveNumbers},   {"product", &product},           {"description", &description}};
    for (const auto& [key, value] : texts) {
      // A present but empty string is still written.
      if (*value) out[key] = **value;
    }
    // Unlike CatalogPatcherProviderData, the key is left out when there are no errors.
    if (!errorCodes.empty()) out["errorCodes"] = ErrorCodesJson(errorCodes);
    return out;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace keltowpm
}  // namespace halvo
