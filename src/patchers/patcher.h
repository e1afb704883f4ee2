#pragma once
// The one interface behind which every application patch engine sits. The patch
// manager holds the engines by provider id and calls the same operation on each, in
// ascending id; it never knows which engine it talks to.
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/data/operation_result.h"
#include "common/data/patch.h"
#include "common/data/patch_records.h"

namespace halvo {

class IHttpClient;

// The engine key of the provider map: a PatchLibrary value (1 OPSWAT, 2 catalog,
// 3 winget, 4 KeltoWPM).
using ProviderId = int;

// Policy patches of one engine, by patch id.
using PolicyPatchMap = std::unordered_map<std::string, Patch>;

class IPatcher {
 public:
  virtual ~IPatcher() = default;

  virtual ListResult List() = 0;
  // Kept for the engines' operation table; no caller uses it.
  virtual ScanResult ReservedScan(const PolicyPatchMap&) { return {}; }
  virtual ScanResult Scan(const PolicyPatchMap& patches) = 0;
  // Installs the given entries; outcomes keyed by patch uid.
  virtual ApplyResult Apply(const std::vector<PatchReportEntry>& entries) = 0;
  virtual UpgradeResult Upgrade(bool updateIfCurrentVersionUnknown) {
    (void)updateIfCurrentVersionUnknown;
    return {};
  }
  // Pre-downloads the installers of the approved entries.
  virtual DownloadResult Download(const std::vector<PatchReportEntry>& entries) {
    (void)entries;
    return {};
  }
  // The cache-node download client; engines that do not download ignore it.
  virtual void SetHttpClient(const std::shared_ptr<IHttpClient>& client) { (void)client; }
};

// Engines by provider id, visited in ascending id.
using ProviderMap = std::map<ProviderId, std::shared_ptr<IPatcher>>;

}  // namespace halvo
