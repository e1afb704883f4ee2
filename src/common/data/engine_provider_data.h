#pragma once
// The engines' own data that travels with their scan and apply records. Each renders
// itself into the patch's report entry; the patch manager only carries the pointer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/patch_error.h"
#include "common/data/provider_data.h"

namespace halvo {

// One failure an engine reports for a patch: code, key and message.
using ErrorCodeEntry = SdkResultInfo;

// OPSWAT: the product signature the scan matched, or the SDK results of a failed apply.
class OpswatData : public IProviderData {
 public:
  OpswatData(std::int32_t signatureId, bool backgroundPatching);
  explicit OpswatData(std::vector<SdkResultInfo> errorCodes);

  // Null when no SDK result is held, else {"errorCodes": [...]}.
  nlohmann::json ToJson() const noexcept override;

  std::int32_t signatureId = 0;
  bool backgroundPatching = false;
  std::vector<SdkResultInfo> errorCodes;
};

// Catalog: the failure of an applied patch, if any.
class CatalogPatcherProviderData : public IProviderData {
 public:
  explicit CatalogPatcherProviderData(std::vector<ErrorCodeEntry> errorCodes);

  // Always {"errorCodes": [...]}, an empty array for a patch that went in.
  nlohmann::json ToJson() const noexcept override;

  std::vector<ErrorCodeEntry> errorCodes;
};

namespace keltowpm {

// KeltoWPM: what the tool reported about one patch.
class WpmData : public IProviderData {
 public:
  WpmData() = default;

  // The two flags always; every other member only when known or present.
  nlohmann::json ToJson() const noexcept override;

  bool needsSerialization = false;
  std::optional<std::uint64_t> downloadSize;
  bool requiresReboot = false;
  std::optional<std::string> publishDate;
  std::optional<std::string> resultStatus;
  std::optional<std::string> category;
  std::optional<std::string> cveNumbers;
  std::optional<std::string> product;
  std::optional<std::string> description;
  std::vector<ErrorCodeEntry> errorCodes;
};

}  // namespace keltowpm
}  // namespace halvo
