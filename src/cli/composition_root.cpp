/*
 * Builds the object graph for one parsed request on demand. Each getter creates its service on
 * first call, stores it in State and returns a reference to the stored pointer, taking its
 * dependencies from other getters, so a first call also builds everything it needs. Settings rest
 * on system info, paths on settings, the databases on paths, and the network clients on the
 * parameters storage and settings. GetHalvoCLI sits at the top: OS commands get an OS patch
 * manager, the others a patch manager over the engines the request enables. Services from one
 * getter are shared, while process executers are made new for each user.
 */
#include "cli/composition_root.h"

#include "cli/halvo_paths.h"
#include "cli/output_boundary/file_output_storage.h"
#include "cli/use_cases/halvo_cli.h"
#include "cli/use_cases/os_patch_manager.h"
#include "cli/use_cases/parameters_storage.h"
#include "cli/use_cases/patch_manager.h"
#include "cli/use_cases/patch_storage.h"
#include "common/data/patch_types.h"
#include "common/downloaders/cachenode/listener_session.h"
#include "common/downloaders/cachenode_http_client.h"
#include "common/downloaders/curl_http_client.h"
#include "common/logger/logger.h"
#include "common/settings/settings.h"
#include "common/storage/db_local_storage.h"
#include "common/storage/db_pre_download_cache.h"
#include "common/utility/ca_bundle.h"
#include "common/utility/crypto.h"
#include "common/utility/file.h"
#include "common/utility/process_executer.h"
#include "common/utility/ruler.h"
#include "common/utility/string_utils.h"
#include "common/utility/system_info_getter.h"
#include "infrastructure/transport/grpc/grpc_transport_client.h"
#include "patchers/catalog/catalog_paths.h"
#include "patchers/catalog/catalog_patching_adapter.h"
#include "patchers/catalog/catalog_sdk.h"
#include "patchers/opswat/opswat_patcher_adaptor.h"
#include "patchers/shared/office365/office365_patcher.h"
#include "services/cookie/cookie_service.h"
#include "patchers/keltowpm/keltowpm_patcher_adaptor.h"
#include "patchers/keltowpm/keltowpm_paths.h"
#include "patchers/keltowpm/storage/keltowpm_storage.h"
#include "patchers/winget/winget_patcher_adaptor.h"
#include "patchers/winget/winget_sdk.h"
#include "services/cookie/disabled_cookie_service.h"

namespace halvo {
namespace {

// Not cached: every call makes a new executer, so no two services share one.
std::shared_ptr<IProcessExecuter> NewProcessExecuter() { return process_executer::MakeProcessExecuter(); }

// Each engine owns its own Click-to-Run updater, with a process executer of its own.
std::shared_ptr<IOffice365Patcher> NewOffice365Patcher(std::shared_ptr<ISettings> settings,
                                                       std::shared_ptr<ISystemInfoGetter> systemInfo) {
  return office365_patcher::MakeOffice365Patcher(std::move(settings), std::move(systemInfo), NewProcessExecuter());
}

// The patch manager only flushes the cookie usage report; it does not look at the reply.
class CookieUsageReporter : public ICookieUsageReporter {
 public:
  // Holds shared ownership of the cookie service, which is the disabled one when requests cannot
  // be signed.
  explicit CookieUsageReporter(std::shared_ptr<ICookieService> cookieService) : cookieService_(std::move(cookieService)) {}
  void ReportUsage(std::int64_t timeoutSeconds) override { cookieService_->ReportUsage(timeoutSeconds); }

 private:
  std::shared_ptr<ICookieService> cookieService_;
};

}  // namespace

// Every pointer starts null, and each getter treats null as not yet built; only the request and
// program path are set at construction.
struct CompositionRoot::State {
  State(std::string programPath, CliRequest request)
      : request(std::move(request)), programPath(std::move(programPath)) {}

  // Released in reverse order: the use cases first, the request and program path last.
  std::shared_ptr<HalvoCLI> halvoCli;
  std::shared_ptr<HalvoPaths> paths;
  std::shared_ptr<ISettings> settings;
  std::shared_ptr<IOutputStorage> outputStorage;
  std::shared_ptr<ILocalStorage> localStorage;
  std::shared_ptr<IPatchStorage> patchStorage;
  std::shared_ptr<IPreDownloadCache> preDownloadCache;
  std::shared_ptr<ISystemInfoGetter> systemInfo;
  std::shared_ptr<IRuler> ruler;
  std::shared_ptr<IPatcher> wingetPatcher;
  std::shared_ptr<IPatcher> opswatPatcher;
  std::shared_ptr<IPatcher> keltoWpmPatcher;
  std::shared_ptr<IPatcher> catalogPatcher;
  std::shared_ptr<IHttpClient> curlClient;
  std::shared_ptr<IParametersStorage> parametersStorage;
  std::shared_ptr<ICookieService> cookieService;
  std::shared_ptr<ITransportClient> transportClient;
  // Read by several getters: forceClose, installAsUser, enablePatchHosting, downloadFiles,
  // endpoint and monTime all shape what gets built.
  CliRequest request;
  // UTF-8; GetHalvoPaths converts it to a wide string.
  std::string programPath;
};

// Only stores the inputs; nothing is built until a getter is called.
CompositionRoot::CompositionRoot(std::string programPath, CliRequest request)
    : state_(std::make_unique<State>(std::move(programPath), std::move(request))) {}

// Defaulted here, where State is a complete type, since unique_ptr must destroy it.
CompositionRoot::~CompositionRoot() = default;

// Moves the parameters storage into a process-wide holder, so the object's destructor never runs;
// other shared owners such as HalvoCLI keep their copies. Afterwards state_ no longer holds it, so
// a later GetParametersStorage would build a new one.
void CompositionRoot::LeavePolicyToProcessEnd() {
  // Without a parameters storage nothing is kept, and the local storage is not closed here.
  if (!state_->parametersStorage) return;
  // The database is closed as at any end; only memory is left to the process's end.
  if (state_->localStorage) state_->localStorage->Close();
  // Still reachable through this holder, which is never destroyed: not a leak.
  static auto* const kept = new std::vector<std::shared_ptr<IParametersStorage>>();
  // The holder is made once and grows by one entry per call.
  kept->push_back(std::move(state_->parametersStorage));
}

std::shared_ptr<ISystemInfoGetter>& CompositionRoot::GetSystemInfoGetter() {
  // The start of the chain: its only dependency is a process executer of its own.
  if (!state_->systemInfo) state_->systemInfo = system_info_getter::MakeSystemInfoGetter(NewProcessExecuter());
  return state_->systemInfo;
}

std::shared_ptr<ISettings>& CompositionRoot::GetSettings() {
  // Needs system info, so calling GetSettings first also builds that.
  if (!state_->settings) state_->settings = settings::MakeSettings(GetSystemInfoGetter(), settings::ConfiguredInternalDomainMarker());
  return state_->settings;
}

std::shared_ptr<HalvoPaths>& CompositionRoot::GetHalvoPaths() {
  if (!state_->paths) {
    // Paths combine the program path and the settings' location, both widened from UTF-8, with the
    // data root from halvo_paths.
    auto programPath = string_utils::Utf8ToWide(state_->programPath);
    auto location = string_utils::Utf8ToWide(GetSettings()->Location());
    state_->paths = std::make_shared<HalvoPaths>(std::move(programPath), std::move(location),
                                                 halvo_paths::FixedDataRoot());
  }
  return state_->paths;
}

std::shared_ptr<IOutputStorage>& CompositionRoot::GetOutputStorage() {
  if (!state_->outputStorage) state_->outputStorage = file_output_storage::MakeFileOutputStorage(GetHalvoPaths());
  return state_->outputStorage;
}

std::shared_ptr<ILocalStorage>& CompositionRoot::GetLocalStorage() {
  if (!state_->localStorage) {
    // One local storage on the patching database; patch storage and parameters storage both get
    // this same instance.
    state_->localStorage = db_local_storage::MakeDBLocalStorage(GetHalvoPaths()->PatchingDbPath());
  }
  return state_->localStorage;
}

std::shared_ptr<IPatchStorage>& CompositionRoot::GetPatchStorage() {
  if (!state_->patchStorage) {
    auto& localStorage = GetLocalStorage();
    state_->patchStorage =
        patch_storage::MakePatchStorage(localStorage, GetSystemInfoGetter());
  }
  return state_->patchStorage;
}

std::shared_ptr<IPreDownloadCache>& CompositionRoot::GetPreDownloadCache() {
  if (!state_->preDownloadCache) {
    const auto& paths = GetHalvoPaths();
    // Both the cache's database and its folder come from the paths.
    state_->preDownloadCache =
        db_pre_download_cache::MakeDBPreDownloadCache(paths->PreDownloadCacheDbPath(), paths->PreDownloadCacheFolder());
  }
  return state_->preDownloadCache;
}

std::shared_ptr<IRuler>& CompositionRoot::GetRuler() {
  if (!state_->ruler) state_->ruler = ruler::MakeRuler();
  return state_->ruler;
}

std::shared_ptr<IParametersStorage>& CompositionRoot::GetParametersStorage() {
  if (!state_->parametersStorage) {
    auto& localStorage = GetLocalStorage();
    auto divisionUid = GetSettings()->DivisionUid();
    // The force-close switch reaches the policy side here. The division id comes from settings, so
    // this also builds settings and system info if they are not built yet.
    state_->parametersStorage = parameters_storage::MakeParametersStorage(
        localStorage, std::move(divisionUid), GetHalvoPaths(), state_->request.app.forceClose);
  }
  return state_->parametersStorage;
}

std::shared_ptr<IHttpClient>& CompositionRoot::GetCurlClient() {
  if (!state_->curlClient) {
    // The agent ships its CA bundle in its install folder.
    state_->curlClient =
        curl_http_client::MakeCurlHttpClient(InstallFolder().string(), GetParametersStorage()->GetProxyConfig());
  }
  return state_->curlClient;
}

std::shared_ptr<ITransportClient>& CompositionRoot::GetTransportClient() {
  if (!state_->transportClient) {
    const auto& request = state_->request;
    if (!CanSignRequests()) {
      // Nothing is sent, so nothing is signed.
      state_->transportClient = grpc_transport_client::MakeTransportClient({}, {}, {}, {});
      return state_->transportClient;
    }
    // The auth id is monTime in decimal, so a request without --mon-time signs "0". The key is
    // derived from the division id and a constant label, and the signature is a Base64 HMAC of the
    // auth id under that key.
    const std::string authId = std::to_string(request.monTime);
    const std::string key = crypto::HkdfSha256(GetSettings()->DivisionUid(), composition_root::kAuthKeyVersionLabel);
    const std::string signature = crypto::HmacSha256Base64(key, authId);
    // A non-loopback endpoint is verified with the agent's CA bundle from its install folder.
    state_->transportClient =
        grpc_transport_client::MakeTransportClient(request.app.endpoint, authId, signature, InstallFolder());
  }
  return state_->transportClient;
}

std::shared_ptr<ICookieService>& CompositionRoot::GetCookieService() {
  if (!state_->cookieService) {
    const auto& request = state_->request;
    if (!CanSignRequests()) {
      // CanSignRequests is false either without an endpoint or without a division id; only the
      // second case, where an endpoint was given, is logged.
      if (!request.app.endpoint.empty()) HALVO_LOG_ERROR(composition_root::kNoDivisionIdForCookies);
      state_->cookieService = std::make_shared<DisabledCookieService>();
    } else {
      // Shares the cached transport client and uses the same decimal monTime as its auth id.
      auto& transport = GetTransportClient();
      state_->cookieService =
          cookie_service::MakeCookieService(std::to_string(request.monTime), transport, GetSettings()->DivisionUid());
    }
  }
  return state_->cookieService;
}

// The placeholder engines are still made after the services the real engines take, so that
// services come into being in the same order once the engines exist.
std::shared_ptr<IPatcher>& CompositionRoot::GetWingetPatcher() {
  if (!state_->wingetPatcher) {
    auto& ruler = GetRuler();
    const auto proxy = GetParametersStorage()->GetProxyConfig();
    // Winget takes the proxy from the parameters storage and loads its library from the agent's
    // install folder.
    const auto libraryPath = winget_sdk::LibraryPathIn(GetHalvoPaths()->AgentInstallPath());
    state_->wingetPatcher = winget_patcher_adaptor::MakeWingetPatcherAdaptor(ruler, proxy, libraryPath);
  }
  return state_->wingetPatcher;
}

std::shared_ptr<IPatcher>& CompositionRoot::GetOpswatPatcher() {
  if (!state_->opswatPatcher) {
    // Installing as user is taken from the request when the engine is built, and the pre-download
    // cache passed in is the shared one.
    state_->opswatPatcher = opswat_patcher_adaptor::MakeOpswatPatcherAdaptor(
        GetRuler(), GetSettings(), GetSystemInfoGetter(), GetHalvoPaths(), state_->request.app.installAsUser,
        GetPreDownloadCache(), NewOffice365Patcher(GetSettings(), GetSystemInfoGetter()));
  }
  return state_->opswatPatcher;
}

std::shared_ptr<IPatcher>& CompositionRoot::GetKeltoWpmPatcher() {
  if (!state_->keltoWpmPatcher) {
    // KeltoWPM keeps private paths, its own storage at their database path, and new file and
    // executer objects, none of them shared with other engines.
    auto paths = std::make_shared<keltowpm::Paths>(GetHalvoPaths());
    std::shared_ptr<keltowpm::IStorage> storage = keltowpm_storage::MakeStorage(paths->GetDatabasePath());
    state_->keltoWpmPatcher = keltowpm_patcher_adaptor::MakePatcherAdaptor(file::MakeFile(), GetSettings(), paths,
                                                                          NewProcessExecuter(), std::move(storage));
  }
  return state_->keltoWpmPatcher;
}

std::shared_ptr<IPatcher>& CompositionRoot::GetCatalogPatcher() {
  if (!state_->catalogPatcher) {
    auto& ruler = GetRuler();
    auto& settings = GetSettings();
    auto& systemInfo = GetSystemInfoGetter();
    auto paths = std::make_shared<catalog::Paths>(GetHalvoPaths());
    auto& curlClient = GetCurlClient();
    // The archive key is read like the agent's other settings; none is built in.
    auto archiveKey = catalog_sdk::ReadArchiveKey(*settings);
    std::shared_ptr<ICatalogSDK> catalogSdk =
        catalog_sdk::MakeCatalogSdk(NewProcessExecuter(), systemInfo, paths, std::move(archiveKey));
    auto& preDownloadCache = GetPreDownloadCache();
    auto& cookieService = GetCookieService();
    // Takes the cookie service, so building this engine also builds the transport client when
    // requests can be signed; patch hosting comes from the request.
    state_->catalogPatcher = catalog_patching_adapter::MakeCatalogPatcherAdaptor(
        ruler, settings, systemInfo, paths, curlClient, catalogSdk, preDownloadCache, cookieService, file::MakeFile(),
        state_->request.app.enablePatchHosting, NewOffice365Patcher(settings, systemInfo));
  }
  return state_->catalogPatcher;
}

// The wide install path as UTF-8. The curl client, the transport client and the cache nodes take
// their CA bundle from here.
std::filesystem::path CompositionRoot::InstallFolder() {
  return std::filesystem::path(string_utils::WideToUtf8(GetHalvoPaths()->AgentInstallPath()));
}

// The service's requests are signed with a key from the division id: without an endpoint
// nothing is sent, and without a division id nothing can be signed.
bool CompositionRoot::CanSignRequests() {
  // Short-circuits: without an endpoint, the settings are not consulted here.
  return !state_->request.app.endpoint.empty() && !GetSettings()->DivisionUid().empty();
}

// Keys are PatchLibrary codes. Upgrade's options leave installAsUser false, so "upgrade
// --enable-winget" maps Winget alone and a plain "upgrade" gives an empty map. Other commands
// always get Opswat and Catalog, while KeltoWPM and Winget are added only when enabled and not
// installing as user.
ProviderMap CompositionRoot::GetProviderMap() {
  const auto& app = state_->request.app;
  const bool wingetAllowed = app.enableWinget && !app.installAsUser;
  ProviderMap providers;
  if (state_->request.command == CommandType::Upgrade) {
    if (wingetAllowed) providers[static_cast<int>(PatchLibrary::Winget)] = GetWingetPatcher();
    return providers;
  }
  // Engines are requested in the order Opswat, KeltoWPM, Winget, Catalog.
  providers[static_cast<int>(PatchLibrary::Opswat)] = GetOpswatPatcher();
  if (app.enableKeltoWpm && !app.installAsUser) providers[static_cast<int>(PatchLibrary::KeltoWpm)] = GetKeltoWpmPatcher();
  if (wingetAllowed) providers[static_cast<int>(PatchLibrary::Winget)] = GetWingetPatcher();
  providers[static_cast<int>(PatchLibrary::Catalog)] = GetCatalogPatcher();
  return providers;
}

std::shared_ptr<HalvoCLI>& CompositionRoot::GetHalvoCLI() {
  // Built once per root; later calls return the cached one.
  if (state_->halvoCli) return state_->halvoCli;
  const auto command = state_->request.command;
  // OS commands build no engines, cookie service or curl client; the OS patch manager gets the
  // patch storage, settings and paths.
  if (command == CommandType::OsScan || command == CommandType::OsApply) {
    auto& parametersStorage = GetParametersStorage();
    auto& paths = GetHalvoPaths();
    auto& settings = GetSettings();
    auto& patchStorage = GetPatchStorage();
    std::shared_ptr<IOSPatchManager> osPatchManager =
        os_patch_manager::MakeOSPatchManager(nullptr, patchStorage, settings, paths);
    state_->halvoCli = std::make_shared<HalvoCLI>(std::move(osPatchManager), parametersStorage);
    return state_->halvoCli;
  }
  // List is the only app command that goes without cache nodes.
  const bool cacheNodesNeeded = command != CommandType::List;
  auto& parametersStorage = GetParametersStorage();
  auto& preDownloadCache = GetPreDownloadCache();
  auto& paths = GetHalvoPaths();
  auto& settings = GetSettings();
  auto& patchStorage = GetPatchStorage();
  auto& systemInfo = GetSystemInfoGetter();
  // For every app command but Upgrade, the catalog engine has already built the cookie service by
  // this point; for Upgrade it is first built on the next line.
  auto providers = GetProviderMap();
  auto& cookieService = GetCookieService();
  // Cache nodes without a pin are checked against the agent's CA bundle.
  if (cacheNodesNeeded) {
    // Set process-wide before the patch manager is made, and only when cache nodes will be used.
    cachenode::SetCertificateAuthorityFile(ca_bundle::FindIn(InstallFolder()).string());
  }
  // E.g. "scan --download-files" or "download" gives true, while "list" has no download-files
  // option and gives false.
  const bool downloadDuringScan = state_->request.app.downloadFiles || command == CommandType::Download;
  std::shared_ptr<IPatchManager> patchManager =
      patch_manager::MakePatchManager(std::move(providers), systemInfo, patchStorage, settings, paths, preDownloadCache,
                                      downloadDuringScan, std::make_shared<CookieUsageReporter>(cookieService));
  // The same cacheNodesNeeded that decided the CA file setup is passed on to the CLI use case.
  state_->halvoCli = std::make_shared<HalvoCLI>(std::move(patchManager), parametersStorage, cacheNodesNeeded);
  return state_->halvoCli;
}

}  // namespace halvo
