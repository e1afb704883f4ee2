/*
 * Adapts the catalog patch engine to the generic patcher interface. Scan asks the engine whether
 * each patch is up to date, upgradable or installable. Download fetches approved installers ahead
 * of time into the pre-download cache, and Apply runs each patch's install script against an
 * installer file. Installers come from the pre-download cache when present, otherwise through the
 * cache-node client set by SetHttpClient, then the direct client; each client tries the vendor URL
 * and may fall back to a hosted URL with a cookie from the cookie service. Download and Apply work
 * inside a run folder that lives as long as the guard StartStage returns.
 */
#include "patchers/catalog/catalog_patching_adapter.h"

#include <fmt/format.h>

#include "common/data/engine_provider_data.h"
#include "common/data/patch_types.h"
#include "common/downloaders/http_client.h"
#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/settings/settings.h"
#include "common/storage/pre_download_cache.h"
#include "common/utility/download_source.h"
#include "common/utility/file.h"
#include "common/utility/fileutils.h"
#include "common/utility/ruler.h"
#include "common/utility/string_utils.h"
#include "common/utility/system_info_getter.h"
#include "common/utility/work_names.h"
#include "patchers/catalog/catalog_paths.h"
#include "patchers/shared/patch_log_context.h"
#include "patchers/shared/pre_download_step.h"
#include "patchers/shared/office365/office365_patcher_interface.h"
#include "services/cookie/cookie_service_interface.h"

namespace halvo {
namespace {

// Severity handed to the distress monitor for an engine initialization failure.
constexpr int kInitDistressSeverity = 2;
constexpr int kNoOptions = 0;
// Library id stamped on every scan and apply result.
constexpr int kCatalogLibrary = static_cast<int>(PatchLibrary::Catalog);
constexpr std::string_view kInstallOperation = "Install";
constexpr std::string_view kDownloadOperation = "Download";
constexpr std::string_view kBadInstallerNameMessage = "Installer name is not a bare file name";

PatchLogContext MakeLogContext(std::string_view operation, const Patch& patch) {
  return PatchLogContext{.operation = std::string(operation), .patchId = patch.GetId(), .productName = patch.GetTitle()};
}

std::string ArchitectureText(const Patch& patch) { return patch_types::ArchitectureName(patch.GetArchitecture()); }

std::string_view SourceName(const IHttpClient& client) { return download_source::Name(client.GetDownloadSource()); }

// Read at the top of each loop iteration in Scan, Apply and Download. Once it is false the loop
// returns code 1 and the abort message, keeping the results gathered so far.
bool AgentAlive() { return agentAlive.load(); }

}  // namespace

namespace catalog_patching_adapter {

// Forwards every argument to the constructor, whose parameter order puts catalogSdk before paths.
std::unique_ptr<IPatcher> MakeCatalogPatcherAdaptor(
    const std::shared_ptr<IRuler>& ruler, const std::shared_ptr<ISettings>& settings,
    const std::shared_ptr<ISystemInfoGetter>& systemInfo, const std::shared_ptr<catalog::Paths>& paths,
    const std::shared_ptr<IHttpClient>& directClient, const std::shared_ptr<ICatalogSDK>& catalogSdk,
    const std::shared_ptr<IPreDownloadCache>& preDownloadCache, std::shared_ptr<ICookieService> cookieService,
    std::unique_ptr<IFile> file, bool patchHostingEnabled, std::shared_ptr<IOffice365Patcher> office365Patcher) {
  return std::make_unique<CatalogPatcherAdaptor>(ruler, settings, systemInfo, catalogSdk, paths, directClient,
                                                 preDownloadCache, std::move(cookieService), std::move(file),
                                                 patchHostingEnabled, std::move(office365Patcher));
}

}  // namespace catalog_patching_adapter

CatalogPatcherAdaptor::CatalogPatcherAdaptor(std::shared_ptr<IRuler> ruler, std::shared_ptr<ISettings> settings,
                                             std::shared_ptr<ISystemInfoGetter> systemInfo,
                                             std::shared_ptr<ICatalogSDK> catalogSdk,
                                             std::shared_ptr<catalog::Paths> paths,
                                             std::shared_ptr<IHttpClient> directClient,
                                             std::shared_ptr<IPreDownloadCache> preDownloadCache,
                                             std::shared_ptr<ICookieService> cookieService, std::unique_ptr<IFile> file,
                                             bool patchHostingEnabled,
                                             std::shared_ptr<IOffice365Patcher> office365Patcher)
    : ruler_(std::move(ruler)),
      settings_(std::move(settings)),
      systemInfo_(std::move(systemInfo)),
      catalogSdk_(std::move(catalogSdk)),
      paths_(std::move(paths)),
      directClient_(std::move(directClient)),
      preDownloadCache_(std::move(preDownloadCache)),
      cookieService_(std::move(cookieService)),
      file_(std::move(file)),
      patchHostingEnabled_(patchHostingEnabled),
      office365Patcher_(std::move(office365Patcher)) {
  HALVO_LOG_INFO("Patch hosting enabled: {}", patchHostingEnabled_);
  HALVO_LOG_INFO("The [catalog] patcher was constructed");
}

CatalogPatcherAdaptor::~CatalogPatcherAdaptor() = default;

std::filesystem::path CatalogPatcherAdaptor::PatchesDirectory() const {
  return std::filesystem::path(paths_->GetPatchesDirectory());
}

// Inside a stage, installers land in the run folder. Outside one, or when the run folder has no
// path, they land in the patches directory.
std::filesystem::path CatalogPatcherAdaptor::InstallerDirectory() const {
  if (runFolder_ && !runFolder_->Path().empty()) return runFolder_->Path();
  return PatchesDirectory();
}

// Clears work leftovers in both places this adaptor writes: the patches directory and the folder
// holding the URL output file.
void CatalogPatcherAdaptor::RemoveLeftovers() const {
  work_names::RemoveLeftovers(PatchesDirectory());
  work_names::RemoveLeftovers(std::filesystem::path(paths_->GetUrlOutputPath()).parent_path());
}

// Leftovers are cleared before the new run folder is made. The returned pointer holds nothing, but
// std::shared_ptr still runs its deleter when the last copy goes, and that drops the run folder.
// The adaptor must outlive the guard, because the deleter captures this.
std::shared_ptr<void> CatalogPatcherAdaptor::StartStage() {
  RemoveLeftovers();
  runFolder_ = std::make_unique<work_names::RunFolder>(PatchesDirectory());
  return std::shared_ptr<void>(nullptr, [this](void*) { runFolder_.reset(); });
}

ListResult CatalogPatcherAdaptor::List() {
  HALVO_LOG_DEBUG("List function is not implemented for Catalog adapter");
  return {};
}

// Cache-node client used by DownloadThroughCacheNodes; a null client turns that route off.
void CatalogPatcherAdaptor::SetHttpClient(const std::shared_ptr<IHttpClient>& client) { cacheNodeClient_ = client; }

// With no patches the engine is not touched and no error is returned. A failed initialization
// raises a distress report (any failure of the report itself is logged and swallowed) and becomes
// the returned error with the engine's code.
std::optional<PatchError> CatalogPatcherAdaptor::InitializeEngine(bool hasPatches) {
  if (!hasPatches) return std::nullopt;
  const auto initialized = catalogSdk_->Initialize();
  if (initialized) return std::nullopt;
  const auto text = fmt::format("Failed to initialize Catalog patch engine: {}", initialized.error().message);
  try {
    DistressMonitor::Instance().Capture(kInitDistressSeverity, "KELTO_CATALOG_INIT_FAILED", text);
  } catch (...) {
    HALVO_LOG_FATAL("Failed to capture distress message!");
  }
  return PatchError(initialized.error().code, text);
}

// Calls once with the patch id. Only the engine's definition-not-found code triggers one more
// call, with the library patch id, and that second result is returned as it is. Success or any
// other error comes back from the first call.
template <typename Result>
Result CatalogPatcherAdaptor::CallWithLibraryIdRetry(const std::function<Result(const std::string&)>& call,
                                                     const Patch& patch) {
  auto result = call(patch.GetId());
  if (result || result.error().code != catalog_sdk::kDefinitionNotFoundCode) return result;
  return call(patch.GetLibraryPatchId());
}

// An outcome the switch does not list yields NotApplicable without consulting the ruler.
PatchScanResult CatalogPatcherAdaptor::MakeScanResult(const Patch& patch, DetectOutcome outcome) const {
  // Presence 1 (installed) rules out installers, any other presence rules out patches.
  int state = static_cast<int>(PatchState::NotApplicable);
  switch (outcome) {
    case catalog_sdk::kUpToDate: state = ruler_->Apply(patch, 1, static_cast<int>(PatchState::Patched)); break;
    case catalog_sdk::kUpgradable: state = ruler_->Apply(patch, 1, static_cast<int>(PatchState::NotPatched)); break;
    case catalog_sdk::kInstallable: state = ruler_->Apply(patch, 2, static_cast<int>(PatchState::NotPatched)); break;
    default: break;
  }
  return PatchScanResult(state, kCatalogLibrary, patch, nullptr, "", patch.GetReleaseDate());
}

ScanResult CatalogPatcherAdaptor::Scan(const PolicyPatchMap& patches) {
  ScanResult result;
  // An initialization error ends the scan before any patch is looked at.
  if (const auto error = InitializeEngine(!patches.empty())) {
    result.code = error->code;
    result.message = error->message;
    return result;
  }
  RemoveLeftovers();
  const int device = systemInfo_->GetOsArchitecture();
  for (const auto& [key, patch] : patches) {
    if (!AgentAlive()) {
      result.code = 1;
      result.message = std::string(catalog_patching_adapter::kAbortedMessage);
      return result;
    }
    const int architecture = patch.GetArchitecture();
    // An x64 device scans x64 and x86 patches; any other device scans only patches of its own
    // architecture, so an x86 device skips x64 patches.
    const bool scanned = architecture == device || (device == static_cast<int>(Architecture::X64) &&
                                                    architecture == static_cast<int>(Architecture::X86));
    if (!scanned) {
      HALVO_LOG_INFO("Skipping scan for architecture [{}]", patch_types::ArchitectureName(architecture));
      continue;
    }
    const auto archName = ArchitectureText(patch);
    const auto outcome = CallWithLibraryIdRetry<tl::expected<DetectOutcome, PatchError>>(
        [&](const std::string& id) { return catalogSdk_->Detect(id, archName, script_context::kSystem); }, patch);
    // A patch whose detection fails is logged and left out of the payload, and the scan's code
    // stays unchanged.
    if (outcome) {
      result.payload.try_emplace(key, MakeScanResult(patch, *outcome));
    } else {
      HALVO_LOG_ERROR("Patch scan error: [{}] [{}, \"{}\"]", key, outcome.error().code, outcome.error().message);
    }
  }
  return result;
}

// ---- apply ----

ApplyResult CatalogPatcherAdaptor::Apply(const std::vector<PatchReportEntry>& entries) {
  ApplyResult result;
  if (const auto error = InitializeEngine(!entries.empty())) {
    result.code = error->code;
    result.message = error->message;
    return result;
  }
  // The guard is held until return, so the run folder lasts through every install, the abort
  // return included.
  const auto stage = StartStage();
  for (const auto& entry : entries) {
    if (!AgentAlive()) {
      result.code = 1;
      result.message = std::string(catalog_patching_adapter::kAbortedMessage);
      return result;
    }
    const auto& patch = entry.patch;
    const auto outcome = ApplyPatch(patch);
    // Every entry gets a result, failures included; try_emplace keeps the first one when two
    // entries share a patch id.
    result.payload.try_emplace(patch.GetId(), MakeApplyResult(patch, entry, outcome));
    if (!outcome) {
      HALVO_LOG_INFO("Failure to install patch [{}] Error [{} {}]", patch.GetTitle(), outcome.error().code,
                     outcome.error().message);
    }
  }
  return result;
}

// Runs the dedicated Office 365 deployment with the timeout and UI setting from settings. The
// reboot flag filled by the patcher picks between the two installed outcomes.
tl::expected<ApplyOutcome, PatchError> CatalogPatcherAdaptor::DeployOffice365Custom(const Patch& patch) {
  const auto handling = settings_->Office365Handling();
  bool reboot = false;
  const bool success = office365Patcher_->Apply(patch, handling.timeout, handling.allowUI, reboot);
  HALVO_LOG_INFO("{} O365 Installation finished, Success: {}, Need to reboot: {}",
                 MakeLogContext(kInstallOperation, patch), success, reboot);
  if (!success) return tl::make_unexpected(PatchError(1, "Office365 custom deployment installation failed"));
  return reboot ? catalog_sdk::kInstalledRebootPending : catalog_sdk::kInstalled;
}

tl::expected<ApplyOutcome, PatchError> CatalogPatcherAdaptor::ApplyPatch(const Patch& patch) {
  HALVO_LOG_INFO("Installing {}", MakeLogContext(kInstallOperation, patch));
  try {
    // When the custom deployment fails, mode CustomKeltoPM falls through to the ordinary catalog
    // install below; any other mode returns the failure.
    if (office365Patcher_ && office365Patcher_->IsOffice365Patch(patch)) {
      auto custom = DeployOffice365Custom(patch);
      if (custom) return custom;
      if (office365Patcher_->GetCustomHandlingMode() == static_cast<int>(Office365HandlingMode::CustomKeltoPM)) {
        HALVO_LOG_WARN("Office365 Custom deployment failed, retrying with KeltoPM");
      } else {
        HALVO_LOG_INFO("Office365 set to avoid KeltoPM after custom");
        return custom;
      }
    }
    // The installer is fetched only after the Office 365 branch, so a successful custom deployment
    // downloads nothing.
    auto installer = GetInstaller(patch);
    if (!installer) return tl::make_unexpected(installer.error());
    const auto archName = ArchitectureText(patch);
    const auto target = installer->path.wstring();
    // Placeholder; the call below either overwrites it or throws.
    tl::expected<ApplyOutcome, PatchError> answer = tl::make_unexpected(PatchError(1, ""));
    try {
      answer = CallWithLibraryIdRetry<tl::expected<ApplyOutcome, PatchError>>(
          [&](const std::string& id) {
            return catalogSdk_->Apply(id, archName, script_context::kSystem, patch.IsForceTerminate(), target);
          },
          patch);
    } catch (...) {
      // The installer is removed also when the script run itself throws.
      RunInstallerCleanup(*installer);
      // Rethrown after cleanup, so the outer catch turns it into a code 1 error with the exception
      // text.
      throw;
    }
    // Cleanup runs after both a successful and a failed script result.
    RunInstallerCleanup(*installer);
    return answer;
  } catch (const std::exception& e) {
    // Any std::exception from the Office 365 path, the fetch or the script becomes code 1 with its
    // text.
    return tl::make_unexpected(PatchError(1, e.what()));
  }
}

// Cleanup errors are logged and never leave this method, so a failing removal cannot change an
// install's outcome.
void CatalogPatcherAdaptor::RunInstallerCleanup(const CatalogInstallerFile& file) const {
  if (!file.cleanupCallable) return;
  try {
    file.cleanupCallable();
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Cleanup failed: {}", e.what());
  } catch (...) {
    HALVO_LOG_ERROR("Cleanup failed with unknown error");
  }
}

// Success reports Installed, with the reboot flag set only for the reboot-pending outcome. Failure
// reports Failed with the error and a one-item error list whose text form is the code; code 404
// gives "404".
PatchOperationResult CatalogPatcherAdaptor::MakeApplyResult(const Patch& patch, const PatchReportEntry& entry,
                                                            const tl::expected<ApplyOutcome, PatchError>& outcome) const {
  std::vector<ErrorCodeEntry> errors;
  if (!outcome) {
    errors.push_back(ErrorCodeEntry{outcome.error().code, fmt::format("{}", outcome.error().code),
                                    outcome.error().message});
  }
  auto providerData = std::make_shared<CatalogPatcherProviderData>(std::move(errors));
  if (outcome) {
    return PatchOperationResult(PatchError(0, ""), static_cast<int>(ApprovalStatus::Installed), kCatalogLibrary, patch,
                                *outcome == catalog_sdk::kInstalledRebootPending, providerData, entry.installDate,
                                entry.releaseDate);
  }
  return PatchOperationResult(outcome.error(), static_cast<int>(ApprovalStatus::Failed), kCatalogLibrary, patch, false,
                              providerData, entry.installDate, entry.releaseDate);
}

// ---- download stage ----

DownloadResult CatalogPatcherAdaptor::Download(const std::vector<PatchReportEntry>& entries) {
  // Unlike Scan and Apply, this does not initialize the engine, though the installer URL still
  // comes from its scripts.
  DownloadResult result;
  const auto stage = StartStage();
  for (const auto& entry : entries) {
    if (!AgentAlive()) {
      result.code = 1;
      result.message = std::string(catalog_patching_adapter::kAbortedMessage);
      return result;
    }
    // Only approved entries are fetched; other entries are skipped without being counted.
    if (entry.status != static_cast<int>(ApprovalStatus::Approved)) continue;
    const auto& patch = entry.patch;
    const auto context = MakeLogContext(kDownloadOperation, patch);
    HALVO_LOG_INFO("Pre-downloading {}", context);
    // Each failure overwrites code and message with the latest text and adds one to failed; the
    // loop goes on with the next entry.
    const auto fail = [&](const std::string& text) {
      HALVO_LOG_ERROR("{} {}", text, context);
      result.code = 1;
      result.message = text;
      ++result.failed;
    };
    try {
      if (office365Patcher_ && office365Patcher_->IsOffice365Patch(patch)) {
        // Office 365 patches installed by custom deployment are skipped and counted neither way.
        HALVO_LOG_INFO("Skipping pre-downloading{} as it is a custom office deployment", context);
        continue;
      }
      const auto info = ResolveInstallerUrl(patch);
      if (!info) {
        fail("failed to obtain installer URL from catalog script.");
        continue;
      }
      // Asks the pre-download step whether this hash and patch id still need fetching, handing it
      // result.deleted. When the answer is no, the entry is skipped without counting.
      if (!pre_download_step::ShouldFetch(*preDownloadCache_, info->installer_sha256, patch.GetId(), context.ToString(), result.deleted)) {
        continue;
      }
      HALVO_LOG_INFO("Found URL [{} | {}] for download {} ", string_utils::MaskUrl(info->installer_url), info->installer_sha256,
                     patch.GetTitle());
      // Cache nodes are tried first, then the direct client; each tries the vendor URL and then
      // the hosted URL.
      auto fetched = DownloadThroughCacheNodes(*info, patch);
      if (!fetched) fetched = DownloadWithHostedFallback(*info, patch, directClient_);
      if (!fetched) {
        fail("failed to download installer from both cache and direct URL.");
        continue;
      }
      // The fetched file is removed whether or not the cache accepted it, so nothing stays in the
      // run folder.
      const bool stored = preDownloadCache_->AddFile(info->installer_sha256, patch.GetId(), *fetched);
      fileutils::RemoveWithRetries(*fetched);
      if (!stored) {
        fail("failed to store file in pre-download cache.");
        continue;
      }
      ++result.succeeded;
      HALVO_LOG_INFO("{} patch successfully pre-downloaded", context);
    } catch (const std::exception& e) {
      // An exception from any step marks only this entry as failed.
      fail(fmt::format("exception occurred during pre-download: {}", e.what()));
    }
  }
  return result;
}

// ---- installer fetch chain ----

tl::expected<InstallerUrl, PatchError> CatalogPatcherAdaptor::ResolveInstallerUrl(const Patch& patch) {
  // The library-id retry applies here as well.
  const auto archName = ArchitectureText(patch);
  auto info = CallWithLibraryIdRetry<tl::expected<InstallerUrl, PatchError>>(
      [&](const std::string& id) { return catalogSdk_->GetInstallerUrl(id, archName, script_context::kSystem); },
      patch);
  if (!info) HALVO_LOG_ERROR("Failed to obtain URL from catalog script. | {}", patch.GetTitle());
  return info;
}

// Checks the name before any request. The client then downloads into the installer directory and
// reports the stored name and whether the SHA-256 matched. A failed download carries the HTTP code
// as the error code, so 404 gives code 404 and text "HTTP 404", which AcquireHostingCookie later
// records.
tl::expected<std::filesystem::path, PatchError> CatalogPatcherAdaptor::DownloadAndVerify(
    const std::string& url, const InstallerUrl& info, const Patch& patch, IHttpClient& client,
    const std::string& cookie) {
  const auto folder = InstallerDirectory();
  const auto downloader = SourceName(client);
  // The name comes from catalog data: it must not lead the file out of the working folder.
  if (!fileutils::IsValidFileName(info.installer_name)) {
    HALVO_LOG_ERROR("Installer name rejected | patch='{}' downloader='{}' name='{}'", patch.GetTitle(), downloader,
                    info.installer_name);
    return tl::make_unexpected(PatchError(1, std::string(kBadInstallerNameMessage)));
  }
  const auto download =
      client.Download(url, folder, info.installer_sha256, info.installer_name, cookie, cache_node_flags::kForceUpdateIfSha);
  if (!download.success) {
    HALVO_LOG_WARN("Download failed | patch='{}' downloader='{}' url='{}' http_code='{}'", patch.GetTitle(), downloader,
                   string_utils::MaskUrl(url), download.http_code);
    const auto code = static_cast<std::int32_t>(download.http_code);
    return tl::make_unexpected(PatchError(code, fmt::format("HTTP {}", code)));
  }
  const auto reportedPath = folder / download.file_name;
  std::error_code error;
  // An empty reported name, or a file the check cannot find, counts as missing; the filesystem
  // error text is logged when there is one.
  if (download.file_name.empty() || !file_->Exists(reportedPath, error)) {
    HALVO_LOG_ERROR("Downloaded file missing | patch='{}' downloader='{}' url='{}' fs_error='{}'", patch.GetTitle(),
                    downloader, string_utils::MaskUrl(url), error ? error.message() : "");
    return tl::make_unexpected(PatchError(1, "Downloaded file not found"));
  }
  // The returned path is built from the catalog's installer name.
  const auto path = folder / info.installer_name;
  if (!download.sha256_matches) {
    HALVO_LOG_ERROR("Hash verification failed | patch='{}' downloader='{}' url='{}' expected_hash='{}'",
                    patch.GetTitle(), downloader, string_utils::MaskUrl(url), info.installer_sha256);
    // The unverified file is removed, so it cannot be installed later.
    fileutils::RemoveWithRetries(path);
    return tl::make_unexpected(PatchError(1, "Hash verification failed"));
  }
  HALVO_LOG_INFO("Installer downloaded and verified | patch='{}' downloader='{}' url='{}' path='{}'", patch.GetTitle(),
                 downloader, string_utils::MaskUrl(url), reportedPath.string());
  return path;
}

tl::expected<std::filesystem::path, PatchError> CatalogPatcherAdaptor::DownloadVendorInstaller(const InstallerUrl& info,
                                                                                               const Patch& patch,
                                                                                               IHttpClient& client) {
  // This settings flag makes the vendor attempt fail without sending a request, so the hosted
  // fallback path runs.
  if (settings_->ForceVendorDownloadFailure()) {
    HALVO_LOG_DEBUG("Vendor download forced to fail by QA test flag (IsForceVendorDownloadFailureEnabled=true)");
    return tl::make_unexpected(PatchError(1, "Vendor download forced to fail by QA test flag"));
  }
  return DownloadAndVerify(info.installer_url, info, patch, client, "");
}

// The failure is recorded before the cookie is requested, so the usage report counts it even when
// no cookie comes. Cache-node and direct downloads use different pre-expiry margins, and an empty
// cookie counts as none.
std::optional<std::string> CatalogPatcherAdaptor::AcquireHostingCookie(DownloadSource source, const std::string& patchId,
                                                                       const InstallerUrl& info,
                                                                       const PatchError& failure) {
  cookieService_->RecordFailure(CookieFailureRecord{.http_status_code = failure.code,
                                                    .patch_id = patchId,
                                                    .failed_url = info.installer_url,
                                                    .error_message = failure.message,
                                                    .download_source = std::string(download_source::Name(source))});
  const auto preExpire = source == DownloadSource::CacheNode ? catalog_patching_adapter::kCacheNodePreExpireSecs
                                                             : catalog_patching_adapter::kDirectPreExpireSecs;
  auto cookie = cookieService_->GetCookie(catalog_patching_adapter::kCookieTimeoutSecs,
                                          catalog_patching_adapter::kCookieMaxAttempts, preExpire);
  if (cookie && cookie->empty()) return std::nullopt;
  return cookie;
}

// Tries the vendor URL with the given client first. The hosted URL is tried only when it is
// non-empty, hosting is enabled, a cookie service exists and a cookie is obtained. It goes through
// the same client with the cookie attached, and any failure there returns nullopt.
std::optional<std::filesystem::path> CatalogPatcherAdaptor::DownloadWithHostedFallback(
    const InstallerUrl& info, const Patch& patch, const std::shared_ptr<IHttpClient>& client) {
  if (!client) return std::nullopt;
  auto vendor = DownloadVendorInstaller(info, patch, *client);
  if (vendor) return *vendor;
  if (info.hosted_url.empty() || !patchHostingEnabled_ || !cookieService_) return std::nullopt;
  const auto downloader = SourceName(*client);
  const auto cookie = AcquireHostingCookie(client->GetDownloadSource(), patch.GetId(), info, vendor.error());
  if (!cookie) {
    HALVO_LOG_ERROR("Cookie acquisition failed | patch='{}' downloader='{}' hosted_url='{}'", patch.GetTitle(),
                    downloader, string_utils::MaskUrl(info.hosted_url));
    return std::nullopt;
  }
  HALVO_LOG_INFO("Attempting hosted URL fallback | patch='{}' downloader='{}' hosted_url='{}'", patch.GetTitle(),
                 downloader, string_utils::MaskUrl(info.hosted_url));
  auto hosted = DownloadAndVerify(info.hosted_url, info, patch, *client, *cookie);
  if (!hosted) return std::nullopt;
  return *hosted;
}

// Without a cache-node client this route is skipped, and callers go on to the direct client.
std::optional<std::filesystem::path> CatalogPatcherAdaptor::DownloadThroughCacheNodes(const InstallerUrl& info,
                                                                                      const Patch& patch) {
  if (cacheNodeClient_) return DownloadWithHostedFallback(info, patch, cacheNodeClient_);
  HALVO_LOG_INFO("Caching not enabled. Continue without caching... | {}", patch.GetTitle());
  return std::nullopt;
}

// The pre-download cache comes first. When it holds the installer for this hash and patch id and
// copies it into the installer directory, cleanup removes the patch's cache entries and the copy.
// Otherwise the installer is downloaded as in Download, and cleanup removes only the file. When no
// route succeeds, the result is the engine's download-failed code and message.
tl::expected<CatalogInstallerFile, PatchError> CatalogPatcherAdaptor::GetInstaller(const Patch& patch) {
  const auto info = ResolveInstallerUrl(patch);
  if (!info) return tl::make_unexpected(info.error());
  HALVO_LOG_INFO("Found URL [{} | {}] for update {} ", string_utils::MaskUrl(info->installer_url), info->installer_sha256,
                 patch.GetTitle());
  std::string cachedPath;
  const auto folder = InstallerDirectory();
  if (preDownloadCache_->Contains(info->installer_sha256, patch.GetId()) &&
      preDownloadCache_->GetFile(info->installer_sha256, patch.GetId(), folder.string(), cachedPath)) {
    HALVO_LOG_INFO("Using pre-downloaded patch from cache for patch {} ", patch.GetTitle());
    // The cache returns UTF-8 text, which is widened before it becomes a path.
    const std::filesystem::path path(string_utils::Utf8ToWide(cachedPath));
    // The cleanup captures copies of the cache pointer, id and path, so it does not depend on this
    // call's locals.
    auto cache = preDownloadCache_;
    const auto patchId = patch.GetId();
    return CatalogInstallerFile{path, [cache, patchId, path] {
                                  std::uint32_t removed = 0;
                                  cache->RemoveFiles(patchId, removed);
                                  fileutils::RemoveWithRetries(path);
                                }};
  }
  auto fetched = DownloadThroughCacheNodes(*info, patch);
  if (!fetched) fetched = DownloadWithHostedFallback(*info, patch, directClient_);
  if (!fetched) {
    return tl::make_unexpected(PatchError(catalog_sdk::kDownloadFailedCode,
                                          std::string(catalog_sdk::ExitCodeMessage(catalog_sdk::kDownloadFailedCode))));
  }
  const auto path = *fetched;
  return CatalogInstallerFile{path, [path] { fileutils::RemoveWithRetries(path); }};
}

}  // namespace halvo
