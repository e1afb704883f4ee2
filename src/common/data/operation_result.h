#pragma once
// What the engines' operations return: a code (0 is success), a message and a
// payload. A non-zero code does not void the payload: an apply may fail as a whole
// and still deliver the outcomes of the patches it handled.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/data/patch_records.h"

namespace halvo {

template <typename Payload>
struct OperationResult {
  std::int32_t code = 0;
  std::string message;
  Payload payload{};
};

// Product (as the engine names it) to its PatchState: 1 up to date, 2 update available.
using ListResult = OperationResult<std::unordered_map<std::string, int>>;
// Patch id to the engine's finding.
using ScanResult = OperationResult<std::unordered_map<std::string, PatchScanResult>>;
// Patch uid to the outcome of its install.
using ApplyResult = OperationResult<std::unordered_map<std::string, PatchOperationResult>>;
// Product id to the outcome of its upgrade.
using UpgradeResult = OperationResult<std::unordered_map<std::string, ProductUpgradeStatus>>;

// The outcome of pre-downloading installers: counters instead of a payload map.
struct DownloadResult {
  std::int32_t code = 0;
  std::string message;
  std::uint32_t succeeded = 0;  // installers stored in the pre-download cache
  std::uint32_t failed = 0;     // installers that were not fetched or not stored
  std::uint32_t deleted = 0;    // pre-download cache rows removed

  bool operator==(const DownloadResult&) const = default;
};

}  // namespace halvo
