#pragma once
// The patch engine with provider id 1: scans, pre-downloads and installs vendor application
// patches through the OPSWAT SDK bridge, and hands Office 365 patches to the Click-to-Run updater.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/data/engine_provider_data.h"
#include "common/utility/work_names.h"
#include "patchers/opswat/opswat_sdk.h"
#include "patchers/patcher.h"

namespace halvo {

class HalvoPaths;
class IOffice365Patcher;
class IPreDownloadCache;
class IRuler;
class ISettings;
class ISystemInfoGetter;
class OpswatPaths;
class OpswatPatcherAdaptor;

namespace opswat_patcher_adaptor {
inline constexpr std::string_view kInitFailed = "Failed to initialize KeltoOne patch engine";
inline constexpr std::string_view kAborted = "Halvo execution was aborted";
inline constexpr std::string_view kQaFailFile = "opswat/opswat.fail";
// Logged after the patch's context when the fetched installer has no digest: apply looks the cache
// up by digest and could never use such a copy, so it fetches through the SDK instead.
inline constexpr std::string_view kNoDigestNotCached =
    "the installer has no SHA-256; it is not kept in the pre-download cache";

std::unique_ptr<IPatcher> MakeOpswatPatcherAdaptor(std::shared_ptr<IRuler> ruler, std::shared_ptr<ISettings> settings,
                                                   std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                   std::shared_ptr<HalvoPaths> programPaths, bool installAsUser,
                                                   std::shared_ptr<IPreDownloadCache> preDownloadCache,
                                                   std::shared_ptr<IOffice365Patcher> office365Patcher);

// The entry's provider data when it is OPSWAT data; empty otherwise.
std::shared_ptr<OpswatData> GetOpswatData(const PatchReportEntry& entry);

// A library patch id read as the standard decimal conversion reads it (0 for empty text);
// throws std::invalid_argument or std::out_of_range.
std::int32_t PatchNumber(const std::string& libraryPatchId, bool emptyIsZero);
}  // namespace opswat_patcher_adaptor

// Removes a patch's pre-download cache entries and the installer copy taken from them, once,
// on every way out of an attempt to install from the cache.
struct PreDownloadCacheCleanup {
  OpswatPatcherAdaptor& adaptor;
  std::string patchId;
  const PatchLogContext& context;
  const std::string& installerPath;
  bool armed = false;

  void Run();
  ~PreDownloadCacheCleanup();
};

class OpswatPatcherAdaptor : public IPatcher {
 public:
  OpswatPatcherAdaptor(std::shared_ptr<IRuler> ruler, std::shared_ptr<ISettings> settings,
                       std::shared_ptr<IOpswatSdk> sdk, std::shared_ptr<HalvoPaths> programPaths, bool installAsUser,
                       std::shared_ptr<IPreDownloadCache> preDownloadCache,
                       std::shared_ptr<IOffice365Patcher> office365Patcher);
  ~OpswatPatcherAdaptor() override = default;

  ListResult List() override { return {}; }
  ScanResult ReservedScan(const PolicyPatchMap&) override { return {}; }
  ScanResult Scan(const PolicyPatchMap& patches) override;
  ApplyResult Apply(const std::vector<PatchReportEntry>& entries) override;
  UpgradeResult Upgrade(bool) override { return {}; }
  DownloadResult Download(const std::vector<PatchReportEntry>& entries) override;
  void SetHttpClient(const std::shared_ptr<IHttpClient>& client) override;

  bool InitializeEngine();
  std::optional<PatchScanResult> GetStatePatch(const Patch& patch);
  PatchError Install(const PatchReportEntry& entry, bool& rebootRequired);

 private:
  friend struct PreDownloadCacheCleanup;
  std::unordered_map<std::string, PatchScanResult> ScanPatches(const PolicyPatchMap& patches);
  bool InstallFromPreDownloadCache(const PatchLogContext& context, const std::string& patchId,
                                   std::int32_t patchNumber, const std::string& title, std::int32_t signatureId,
                                   bool forceClose, bool* restartRequired, bool* cannotTerminate, bool isPatch,
                                   bool backgroundPatching);
  // Deletes a file only when it lies inside the installer folder.
  void RemoveInstaller(const std::string& path);
  // This run's folder below the installer folder for installers taken from the pre-download
  // cache, made on first use; empty when it cannot be made.
  const std::filesystem::path& CopyFolder();

  std::shared_ptr<IRuler> ruler_;
  std::shared_ptr<ISettings> settings_;
  std::shared_ptr<IOpswatSdk> sdk_;
  std::shared_ptr<IOffice365Patcher> office365Patcher_;
  std::shared_ptr<HalvoPaths> programPaths_;
  std::shared_ptr<IPreDownloadCache> preDownloadCache_;
  std::shared_ptr<OpswatPaths> opswatPaths_;
  bool saveSuccessfulDumps_ = false;
  bool installAsUser_ = false;
  std::optional<work_names::RunFolder> copyFolder_;
};

}  // namespace halvo
