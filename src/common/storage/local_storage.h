#pragma once
// The program's view of its patching database after the import: the stored documents
// with their hashes, the agent's cache-node list, run filters and proxy settings, and
// the patches that wait for a reboot.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/storage/proxy_config.h"
#include "common/utility/expected.h"

namespace halvo {

// A list of patch ids, or the reason it could not be read. A failed read is never an
// empty list: an empty apply-now list means "every approved patch".
using PatchIdList = tl::expected<std::vector<std::string>, std::string>;
// Set of patch ids; no value when it could not be read.
using PatchIdSet = std::optional<std::unordered_set<std::string>>;

class ILocalStorage {
 public:
  virtual ~ILocalStorage() = default;

  // Opens the database when its file exists; true when open (at once when it already is).
  virtual bool Open() = 0;
  virtual bool IsOpen() const = 0;
  virtual bool Close() = 0;

  // Each reader gives no value when the storage is closed or the read failed; a table
  // without rows gives an empty text.
  virtual std::optional<std::string> GetPolicyJson() = 0;
  virtual std::optional<std::string> GetPolicyHash() = 0;
  virtual std::optional<std::string> GetCacheNodeList() = 0;
  virtual std::optional<std::string> GetOsPatchingConfigJson() = 0;
  virtual std::optional<std::string> GetOsPatchingConfigHash() = 0;
  // True when the stored policy row holds exactly this text and this hash; false when it does
  // not, or when the storage cannot tell. Compared where they are stored: the stored text is
  // not copied out, and the row is read once.
  virtual bool IsStoredPolicy(std::string_view /*text*/, std::string_view /*hash*/) { return false; }

  // True when the id is recorded (also when it already was).
  virtual bool AddPatchPendingReboot(const std::string& patchId) = 0;
  virtual bool ClearPatchesPendingReboot() = 0;
  // No value when closed or when the read failed.
  virtual PatchIdSet GetPatchesPendingReboot() = 0;

  // Every guid of the run filter (self-service rows included), in descending order.
  // An error when closed or when the read failed.
  virtual PatchIdList GetApplyNowPatchIds() = 0;
  // The guids whose self-service flag is 1, in descending order; errors as above.
  virtual PatchIdList GetSelfServicePatchIds() = 0;

  // No value when closed, when no row is stored, or when the read failed.
  virtual std::optional<ProxyConfig> GetProxyConfig() = 0;
};

}  // namespace halvo
