#pragma once
// The catalog patch engine: scans, pre-downloads and installs the patches of the maker's own
// catalog through the catalog script runner, fetching installers through the cache nodes, the
// vendor URL and, as a last resort, the hosted copy with a download cookie.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/data/patch_error.h"
#include "common/utility/download_source.h"
#include "common/utility/expected.h"
#include "patchers/catalog/catalog_sdk.h"
#include "patchers/patcher.h"

namespace halvo {

class IRuler;
class ISettings;
class ISystemInfoGetter;
class IPreDownloadCache;
class ICookieService;
class IFile;
class IOffice365Patcher;
namespace catalog {
class Paths;
}
namespace work_names {
class RunFolder;
}

// The installer obtained for one patch; cleanupCallable removes it (and its cache rows when it
// came from the pre-download cache).
struct CatalogInstallerFile {
  std::filesystem::path path;
  std::function<void()> cleanupCallable;
};

namespace catalog_patching_adapter {
// Cookie request made before a hosted-copy download.
inline constexpr std::int64_t kCookieTimeoutSecs = 180;
inline constexpr int kCookieMaxAttempts = 1;
inline constexpr std::int64_t kCacheNodePreExpireSecs = 300;
inline constexpr std::int64_t kDirectPreExpireSecs = 60;
inline constexpr std::string_view kAbortedMessage = "Halvo execution was aborted";

std::unique_ptr<IPatcher> MakeCatalogPatcherAdaptor(
    const std::shared_ptr<IRuler>& ruler, const std::shared_ptr<ISettings>& settings,
    const std::shared_ptr<ISystemInfoGetter>& systemInfo, const std::shared_ptr<catalog::Paths>& paths,
    const std::shared_ptr<IHttpClient>& directClient, const std::shared_ptr<ICatalogSDK>& catalogSdk,
    const std::shared_ptr<IPreDownloadCache>& preDownloadCache, std::shared_ptr<ICookieService> cookieService,
    std::unique_ptr<IFile> file, bool patchHostingEnabled, std::shared_ptr<IOffice365Patcher> office365Patcher);
}  // namespace catalog_patching_adapter

class CatalogPatcherAdaptor : public IPatcher {
 public:
  CatalogPatcherAdaptor(std::shared_ptr<IRuler> ruler, std::shared_ptr<ISettings> settings,
                        std::shared_ptr<ISystemInfoGetter> systemInfo, std::shared_ptr<ICatalogSDK> catalogSdk,
                        std::shared_ptr<catalog::Paths> paths, std::shared_ptr<IHttpClient> directClient,
                        std::shared_ptr<IPreDownloadCache> preDownloadCache,
                        std::shared_ptr<ICookieService> cookieService, std::unique_ptr<IFile> file,
                        bool patchHostingEnabled, std::shared_ptr<IOffice365Patcher> office365Patcher);
  ~CatalogPatcherAdaptor() override;

  ListResult List() override;
  ScanResult Scan(const PolicyPatchMap& patches) override;
  ApplyResult Apply(const std::vector<PatchReportEntry>& entries) override;
  DownloadResult Download(const std::vector<PatchReportEntry>& entries) override;
  void SetHttpClient(const std::shared_ptr<IHttpClient>& client) override;

  // The chain's steps, public so that tests can drive one step at a time.
  std::optional<PatchError> InitializeEngine(bool hasPatches);
  PatchScanResult MakeScanResult(const Patch& patch, DetectOutcome outcome) const;
  tl::expected<ApplyOutcome, PatchError> ApplyPatch(const Patch& patch);
  tl::expected<ApplyOutcome, PatchError> DeployOffice365Custom(const Patch& patch);
  PatchOperationResult MakeApplyResult(const Patch& patch, const PatchReportEntry& entry,
                                       const tl::expected<ApplyOutcome, PatchError>& outcome) const;
  void RunInstallerCleanup(const CatalogInstallerFile& file) const;
  tl::expected<InstallerUrl, PatchError> ResolveInstallerUrl(const Patch& patch);
  tl::expected<std::filesystem::path, PatchError> DownloadAndVerify(const std::string& url, const InstallerUrl& info,
                                                                    const Patch& patch, IHttpClient& client,
                                                                    const std::string& cookie);
  tl::expected<std::filesystem::path, PatchError> DownloadVendorInstaller(const InstallerUrl& info,
                                                                          const Patch& patch, IHttpClient& client);
  std::optional<std::string> AcquireHostingCookie(DownloadSource source, const std::string& patchId,
                                                  const InstallerUrl& info, const PatchError& failure);
  std::optional<std::filesystem::path> DownloadWithHostedFallback(const InstallerUrl& info, const Patch& patch,
                                                                  const std::shared_ptr<IHttpClient>& client);
  std::optional<std::filesystem::path> DownloadThroughCacheNodes(const InstallerUrl& info, const Patch& patch);
  tl::expected<CatalogInstallerFile, PatchError> GetInstaller(const Patch& patch);

 private:
  template <typename Result>
  Result CallWithLibraryIdRetry(const std::function<Result(const std::string&)>& call, const Patch& patch);
  std::filesystem::path PatchesDirectory() const;
  // Where this run keeps installers: its own folder inside the working folder during a stage.
  std::filesystem::path InstallerDirectory() const;
  // Removes what killed runs left under working names in the working folder.
  void RemoveLeftovers() const;
  // RemoveLeftovers, then gives this stage its own folder in the working folder; the folder goes
  // when the returned handle does.
  std::shared_ptr<void> StartStage();

  std::shared_ptr<IRuler> ruler_;
  std::shared_ptr<ISettings> settings_;
  std::shared_ptr<ISystemInfoGetter> systemInfo_;
  std::shared_ptr<ICatalogSDK> catalogSdk_;
  std::shared_ptr<catalog::Paths> paths_;
  std::shared_ptr<IHttpClient> cacheNodeClient_;
  std::shared_ptr<IHttpClient> directClient_;
  std::shared_ptr<IPreDownloadCache> preDownloadCache_;
  std::shared_ptr<ICookieService> cookieService_;
  std::unique_ptr<IFile> file_;
  bool patchHostingEnabled_ = false;
  std::shared_ptr<IOffice365Patcher> office365Patcher_;
  std::unique_ptr<work_names::RunFolder> runFolder_;
};

}  // namespace halvo
