/*
 * Scans policy patches for their install state, installs report entries and pre-downloads
 * installers into a shared cache, all through an IOpswatSdk bridge. Scan and Apply first
 * initialize the engine, then walk their patches one by one and stop early once agentAlive reads
 * false; Download does the same walk without initializing. Each patch step runs under a
 * ScopedCallContext so the bridge's log lines name that patch. Install tries Office 365 handling
 * first, then an installer copied from the pre-download cache, then a direct SDK install.
 * Installer files are deleted only inside the patches folder, and Apply and Download clear
 * leftovers under working names before adding their own.
 */
#include "patchers/opswat/opswat_patcher_adaptor.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "cli/halvo_paths.h"
#include "common/data/failed_patch_info.h"
#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/settings/settings.h"
#include "common/storage/pre_download_cache.h"
#include "common/utility/fileutils.h"
#include "common/utility/ruler.h"
#include "common/utility/string_utils.h"
#include "common/utility/work_names.h"
#include "patchers/opswat/opswat_paths.h"
#include "patchers/shared/pre_download_step.h"
#include "patchers/shared/office365/office365_patcher_interface.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
// The library id stamped on every scan and apply result this adaptor produces.
constexpr int kOpswatLibrary = static_cast<int>(PatchLibrary::Opswat);

// Fills only the operation, patch id and title; callers add libraryId, productId and isProduct
// once they have worked them out.
PatchLogContext CallContext(std::string operation, const Patch& patch) {
  return PatchLogContext{.operation = std::move(operation), .patchId = patch.GetId(), .productName = patch.GetTitle()};
}
// Apply reports each patch as one of these two approval states, chosen by whether Install's
// PatchError code is 0.
constexpr int kStateInstalled = static_cast<int>(ApprovalStatus::Installed);
constexpr int kStateFailed = static_cast<int>(ApprovalStatus::Failed);

// Runs a callable when the scope is left, also by an exception.
template <typename F>
struct ScopeExit {
  F f;
  // The destructor is implicitly noexcept, so a callable that throws here ends the program; the
  // lambdas used in this file only reset or clear state.
  ~ScopeExit() { f(); }
};
// Lets `ScopeExit name{lambda}` deduce F from the lambda's type.
template <typename F>
ScopeExit(F) -> ScopeExit<F>;

// Names one patch step in the bridge's log lines for as long as the step lasts, then gives the
// earlier context back: a step's lines never carry the patch of an earlier step.
class ScopedCallContext {
 public:
  // saved_ copies the bridge's current context before it is replaced, so the destructor can put it
  // back even when the step exits by an exception.
  ScopedCallContext(IOpswatSdk& sdk, const PatchLogContext& context) : sdk_(sdk), saved_(sdk.CallContext()) {
    sdk_.SetCallContext(context);
  }
  ~ScopedCallContext() { sdk_.SetCallContext(saved_); }
  // Copying is deleted because two copies would each restore saved_, and the second restore could
  // undo a newer context.
  ScopedCallContext(const ScopedCallContext&) = delete;
  ScopedCallContext& operator=(const ScopedCallContext&) = delete;

  // The step learned more about its patch.
  void Update(const PatchLogContext& context) { sdk_.SetCallContext(context); }

 private:
  IOpswatSdk& sdk_;
  PatchLogContext saved_;
};

}  // namespace

namespace opswat_patcher_adaptor {

std::unique_ptr<IPatcher> MakeOpswatPatcherAdaptor(std::shared_ptr<IRuler> ruler, std::shared_ptr<ISettings> settings,
                                                   std::shared_ptr<ISystemInfoGetter> systemInfo,
                                                   std::shared_ptr<HalvoPaths> programPaths, bool installAsUser,
                                                   std::shared_ptr<IPreDownloadCache> preDownloadCache,
                                                   std::shared_ptr<IOffice365Patcher> office365Patcher) {
  // The SDK is built here so callers of the factory never see it; tests can pass their own
  // IOpswatSdk to the constructor instead.
  std::shared_ptr<IOpswatSdk> sdk = opswat_sdk::MakeOpswatSdk(programPaths, settings, systemInfo);
  return std::make_unique<OpswatPatcherAdaptor>(std::move(ruler), std::move(settings), std::move(sdk),
                                                std::move(programPaths), installAsUser, std::move(preDownloadCache),
                                                std::move(office365Patcher));
}

std::shared_ptr<OpswatData> GetOpswatData(const PatchReportEntry& entry) {
  // Returns null both when the entry has no provider data and when its data belongs to another
  // engine; Install and Download treat the two cases alike.
  return std::dynamic_pointer_cast<OpswatData>(entry.GetProviderData());
}

std::int32_t PatchNumber(const std::string& libraryPatchId, bool emptyIsZero) {
  // With emptyIsZero false, empty text reaches strtol, which consumes nothing, so the
  // invalid_argument branch below throws.
  if (libraryPatchId.empty() && emptyIsZero) return 0;
  const char* begin = libraryPatchId.c_str();
  char* end = nullptr;
  // errno is cleared first because strtol sets ERANGE only on overflow and never resets it; a
  // stale ERANGE would otherwise reject a valid id.
  errno = 0;
  // strtol skips leading whitespace and stops at the first non-digit, so "42abc" reads as 42 and
  // only text with no leading digits is rejected.
  const long value = std::strtol(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("invalid stoi argument");
  // The explicit bounds matter where long is 64 bits: "3000000000" parses without ERANGE but
  // exceeds INT32_MAX and throws here.
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) throw std::out_of_range("stoi argument out of range");
  return static_cast<std::int32_t>(value);
}

}  // namespace opswat_patcher_adaptor

// ---- Frame ----

OpswatPatcherAdaptor::OpswatPatcherAdaptor(std::shared_ptr<IRuler> ruler, std::shared_ptr<ISettings> settings,
                                           std::shared_ptr<IOpswatSdk> sdk, std::shared_ptr<HalvoPaths> programPaths,
                                           bool installAsUser, std::shared_ptr<IPreDownloadCache> preDownloadCache,
                                           std::shared_ptr<IOffice365Patcher> office365Patcher)
    : ruler_(std::move(ruler)),
      settings_(std::move(settings)),
      sdk_(std::move(sdk)),
      office365Patcher_(std::move(office365Patcher)),
      programPaths_(std::move(programPaths)),
      preDownloadCache_(std::move(preDownloadCache)),
      opswatPaths_(std::make_shared<OpswatPaths>(programPaths_, settings_)),
      installAsUser_(installAsUser) {
  HALVO_LOG_INFO("The [{}] patcher was constructed", patch_types::LibraryName(kOpswatLibrary));
  // The setting is read once here; InitializeEngine passes it to the SDK on every Scan and Apply.
  saveSuccessfulDumps_ = settings_->SaveSuccessfulDumps();
  if (saveSuccessfulDumps_) {
    HALVO_LOG_WARN("All KeltoPM operations will generate dumps, even if they are succesful.");
  } else {
    HALVO_LOG_INFO("Only failed KeltoPM operations will generate dumps");
  }
}

void OpswatPatcherAdaptor::SetHttpClient(const std::shared_ptr<IHttpClient>& client) { sdk_->SetHttpClient(client); }

bool OpswatPatcherAdaptor::InitializeEngine() {
  // Only in the internal environment does the presence of the QA fail file under the program data
  // folder force engine initialization to fail, so QA can test the init-failure path.
  if (settings_->IsInternalEnvironment()) {
    const auto failFile = fs::path(programPaths_->ProgramDataPath()) / fs::path(opswat_patcher_adaptor::kQaFailFile);
    if (fs::exists(failFile)) {
      HALVO_LOG_ERROR("Forced QA-Failed opswat init");
      return false;
    }
  }
  try {
    // Debug dumping is switched on before Initialize so a failing init is captured; on failure the
    // dump is saved under the init/error phase and dumping is turned off.
    sdk_->EnableDebugDump();
    sdk_->SetDumpLogsEnabled(saveSuccessfulDumps_);
    if (sdk_->Initialize()) return true;
    sdk_->SaveAndDisableDebugDump(kDumpPhaseInit, kDumpResultError);
    return false;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to initialize opswat, error: [{}]", e.what());
    return false;
  }
}

// Removes the patch id's cache entries even when nothing was found or the install failed; a copied
// installer is deleted only once a path was filled in.
void PreDownloadCacheCleanup::Run() {
  std::uint32_t removed = 0;
  if (!adaptor.preDownloadCache_->RemoveFiles(patchId, removed)) {
    HALVO_LOG_ERROR("{} failed to remove patch from pre-download cache", context);
  }
  if (!installerPath.empty()) adaptor.RemoveInstaller(installerPath);
}

PreDownloadCacheCleanup::~PreDownloadCacheCleanup() {
  // Disarming before Run means a destructor that runs again, or a Run that throws, can never
  // repeat the cleanup.
  if (!armed) return;
  armed = false;
  // Run is wrapped because an exception escaping a destructor during unwinding would end the
  // program.
  try {
    Run();
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} failed to remove patch from pre-download cache: {}", context, e.what());
  }
}

void OpswatPatcherAdaptor::RemoveInstaller(const std::string& path) {
  // The path comes from the SDK or the cache, so it is checked against the patches folder before
  // anything is deleted; paths outside it are only logged.
  if (!opswat_paths::IsInsideFolder(fs::path(path), fs::path(opswatPaths_->PatchesPath()))) {
    HALVO_LOG_WARN("Not removing [{}]: it lies outside the installer folder [{}]", path, opswatPaths_->PatchesPath());
    return;
  }
  fileutils::RemoveWithRetries(fs::path(path));
}

const fs::path& OpswatPatcherAdaptor::CopyFolder() {
  // The folder is made on first use and reused by every cache install in the same Apply; Apply
  // resets it on exit, so the next run gets a new one.
  if (!copyFolder_) copyFolder_.emplace(fs::path(opswatPaths_->PatchesPath()));
  return copyFolder_->Path();
}

// ---- Scan ----

ScanResult OpswatPatcherAdaptor::Scan(const PolicyPatchMap& patches) {
  // Runs on every return below, including the empty and init-failure exits, so no dump request is
  // left pending after a scan.
  ScopeExit clearDumpPending{[this] { sdk_->ClearDumpPending(); }};
  HALVO_LOG_INFO("Scan for '{}' patches", patches.size());
  ScanResult result;
  // An empty policy returns code 0 without starting the engine.
  if (patches.empty()) return result;
  if (!InitializeEngine()) {
    result.code = 1;
    result.message = std::string(opswat_patcher_adaptor::kInitFailed);
    return result;
  }
  // Results gathered before an abort are kept in the payload even though the code is set to 1
  // below.
  result.payload = ScanPatches(patches);
  if (!agentAlive.load()) {
    result.code = 1;
    result.message = std::string(opswat_patcher_adaptor::kAborted);
  }
  return result;
}

std::unordered_map<std::string, PatchScanResult> OpswatPatcherAdaptor::ScanPatches(const PolicyPatchMap& patches) {
  std::unordered_map<std::string, PatchScanResult> results;
  for (const auto& [uid, patch] : patches) {
    if (!agentAlive.load()) break;
    try {
      // Office 365 patches waiting for a reboot are left out of the results entirely rather than
      // given a state.
      if (office365Patcher_->IsWaitingForReboot(patch)) continue;
      if (auto state = GetStatePatch(patch)) results.try_emplace(uid, std::move(*state));
    } catch (const std::exception& e) {
      // One failing patch, for example an unparsable library id, is logged and left out while the
      // scan goes on.
      HALVO_LOG_ERROR("Exception thrown during scan [{}] for patch.", e.what());
    }
  }
  return results;
}

std::optional<PatchScanResult> OpswatPatcherAdaptor::GetStatePatch(const Patch& patch) {
  // emptyIsZero is false here, so a patch with no library id throws and ScanPatches drops it.
  const auto lib = opswat_patcher_adaptor::PatchNumber(patch.GetLibraryPatchId(), false);
  auto context = CallContext("GetStatePatch", patch);
  context.libraryId = lib;
  ScopedCallContext scoped(*sdk_, context);
  // The scoped context is set before the first SDK call so every bridge line for this patch
  // carries the library id.
  if (sdk_->IsPatchArchitectureSkipped(patch.GetTitle(), lib)) {
    HALVO_LOG_WARN("{} not applicable for patch because we must skip it.", context);
    return std::nullopt;
  }
  std::int32_t signatureId = 0;
  // ProductIsAvailable fills signatureId, which every later call uses and which ends up in the
  // OpswatData that Apply reads back.
  if (!sdk_->ProductIsAvailable(lib, patch.GetTitle(), patch.GetSignatures(), &signatureId)) {
    HALVO_LOG_WARN("{} is not available, its downloader must not be accesible", context);
    return std::nullopt;
  }
  std::string productName;
  std::string version;
  int state = 0;
  // Only this branch reads a version; for a product that is not installed the result carries an
  // empty version.
  if (sdk_->IsProductInstalled(lib, patch.GetTitle(), patch.GetSignatureIds(), signatureId, productName)) {
    context.productId = signatureId;
    scoped.Update(context);
    HALVO_LOG_INFO("{} is installed", context);
    const auto latest = sdk_->ProductHasLatestPatch(lib, productName, signatureId);
    if (!latest) {
      // An unanswered patch-level query must not read as "patched".
      HALVO_LOG_ERROR("{} the patch level could not be read; the patch is left out of the scan", context);
      return std::nullopt;
    }
    int candidate = static_cast<int>(PatchState::Patched);
    // latest holds false when a newer patch exists, so the candidate becomes NotPatched; true
    // keeps Patched.
    if (!*latest) {
      HALVO_LOG_INFO("{} found an available patch for version: '{}'", context, patch.GetAvailableVersion());
      candidate = static_cast<int>(PatchState::NotPatched);
    }
    // The ruler gets the candidate state and returns the state that is reported, so the final
    // state may differ from the candidate.
    state = ruler_->Apply(patch, 1, candidate);
    version = sdk_->GetProductVersion(lib, productName, signatureId);
  } else {
    HALVO_LOG_INFO("{} is not installed", context);
    state = ruler_->Apply(patch, 2, static_cast<int>(PatchState::NotPatched));
  }
  // The signature id and its background-patching flag travel to Apply and Download through this
  // provider data.
  auto data = std::make_shared<OpswatData>(signatureId, patch.FindSignatureBackgroundPatching(signatureId));
  HALVO_LOG_INFO("{} has state {}", context, patch_types::PatchStateName(state));
  return PatchScanResult(state, kOpswatLibrary, patch, std::move(data), std::move(version), patch.GetReleaseDate());
}

// ---- Apply ----

ApplyResult OpswatPatcherAdaptor::Apply(const std::vector<PatchReportEntry>& entries) {
  ApplyResult result;
  // Init failure returns before any leftovers are removed or any patch is touched.
  if (!InitializeEngine()) {
    result.code = 1;
    result.message = std::string(opswat_patcher_adaptor::kInitFailed);
    return result;
  }
  // What a killed run left under working names goes before this run adds its own.
  work_names::RemoveLeftovers(fs::path(opswatPaths_->PatchesPath()));
  // Resetting copyFolder_ on every exit means a later Apply never reuses this run's copy folder.
  ScopeExit removeCopies{[this] { copyFolder_.reset(); }};
  std::string failedPatches;
  if (installAsUser_) {
    // As user, only patches recorded in the failed-patch file are retried; all others are skipped
    // below and get no result.
    failedPatches = patch_fail_info::ReadFailedPatchData(fs::path(programPaths_->FailedPatchIdsPath()).string());
  }
  for (const auto& entry : entries) {
    if (!agentAlive.load()) {
      result.code = 1;
      result.message = std::string(opswat_patcher_adaptor::kAborted);
      // An abort returns the results gathered so far without calling ApplyFinished.
      return result;
    }
    const Patch patch = entry.GetPatch();
    if (installAsUser_ && !patch_fail_info::ShouldInstallAsUser(failedPatches, patch)) {
      HALVO_LOG_INFO("Skipping installation of {} because it didnt failed previously and we are running as user",
                     patch);
      continue;
    }
    // Each patch's error data holds its own SDK failures only.
    sdk_->ClearLastError();
    bool rebootRequired = false;
    PatchError outcome;
    try {
      outcome = Install(entry, rebootRequired);
    } catch (const std::exception& e) {
      // One bad patch fails alone; the others and the end-of-apply bookkeeping go on.
      HALVO_LOG_ERROR("Failed to install {}: {}", patch, e.what());
      outcome = PatchError(1, e.what());
    }
    // GetLastError is read after Install returns or throws, so a failure the SDK recorded is
    // attached even when Install reported success.
    const int status = sdk_->GetLastError();
    std::vector<SdkResultInfo> errors;
    if (status != 0) errors.push_back(patch_error::LookupSdkResult(status));
    const int state = outcome.code == 0 ? kStateInstalled : kStateFailed;
    result.payload.try_emplace(patch.GetId(),
                               PatchOperationResult(outcome, state, kOpswatLibrary, patch, rebootRequired,
                                                    std::make_shared<OpswatData>(std::move(errors)), "",
                                                    patch.GetReleaseDate()));
  }
  HALVO_LOG_INFO("Processed {} patches and got {} results", entries.size(), result.payload.size());
  bool foundIssues = false;
  // Any failed result makes ApplyFinished report issues for the whole run.
  for (const auto& [id, outcome] : result.payload) foundIssues = foundIssues || outcome.status == kStateFailed;
  sdk_->ApplyFinished(foundIssues);
  return result;
}

PatchError OpswatPatcherAdaptor::Install(const PatchReportEntry& entry, bool& rebootRequired) {
  const Patch patch = entry.GetPatch();
  auto context = CallContext("Install", patch);
  ScopedCallContext scoped(*sdk_, context);
  HALVO_LOG_INFO("Installing {}", context);
  if (office365Patcher_->IsOffice365Patch(patch)) {
    const auto handling = settings_->Office365Handling();
    bool needToReboot = false;
    // The Office 365 updater receives the configured timeout and UI setting and reports through
    // needToReboot whether a reboot is needed.
    const bool updated = office365Patcher_->Apply(patch, handling.timeout, handling.allowUI, needToReboot);
    HALVO_LOG_INFO("{} O365 Installation finished, Sucesss {} Need to reboot {}", context, updated,
                   needToReboot);
    if (updated) {
      rebootRequired = needToReboot;
      return PatchError(0, "");
    }
    // When the custom deployment fails, only the CustomKeltoPM mode falls through to the KeltoPM
    // install below; every other mode fails the patch here.
    if (office365Patcher_->GetCustomHandlingMode() != static_cast<int>(Office365HandlingMode::CustomKeltoPM)) {
      HALVO_LOG_INFO("Office365 set to avoid KeltoPM after custom");
      return PatchError(1, "Custom patcher for O365 failed");
    }
    HALVO_LOG_WARN("Office365 Custom deployment failed, retrying with KeltoPM");
  }
  const auto data = opswat_patcher_adaptor::GetOpswatData(entry);
  // A patch of type Patch needs the signature from the scan; an installer without data goes on
  // with signatureId 0 and no background patching.
  if (patch.GetType() == static_cast<int>(PatchType::Patch) && !data) {
    CaptureDistress(kDistressError, fmt::format("KELTOPM_APPLY_FAILED_SIGNATURE_{}", patch.GetLibraryPatchId()),
            fmt::format("Patch {} has no active signature!", patch.ToString()));
    return PatchError(1, "No signature for patch");
  }
  std::int32_t signatureId = 0;
  bool backgroundPatching = false;
  if (data) {
    signatureId = data->signatureId;
    backgroundPatching = data->backgroundPatching;
    context.productId = signatureId;
  }
  // emptyIsZero is true here, so an installer with no library id is installed as number 0; a
  // non-numeric id throws to Apply's catch.
  const auto patchNumber = opswat_patcher_adaptor::PatchNumber(patch.GetLibraryPatchId(), true);
  context.isProduct = patch.GetType() == static_cast<int>(PatchType::Installer);
  context.libraryId = patchNumber;
  scoped.Update(context);
  bool restartRequired = false;
  bool cannotTerminate = false;
  const bool forceClose = patch.IsForceTerminate();
  const bool isPatch = patch.IsPatch();
  // The cached installer is tried first; any false from it, including a cache miss, falls back to
  // the SDK's own install below.
  bool installed = InstallFromPreDownloadCache(context, patch.GetId(), patchNumber, patch.GetTitle(), signatureId,
                                               forceClose, &restartRequired, &cannotTerminate, isPatch,
                                               backgroundPatching);
  if (!installed) {
    std::string installerPath;
    try {
      // Exceptions from the SDK install become a failed PatchError here, so they never reach
      // Apply's catch.
      installed = sdk_->InstallPatchOrProduct(patchNumber, patch.GetTitle(), signatureId, forceClose, installerPath,
                                              &restartRequired, &cannotTerminate, isPatch, backgroundPatching);
    } catch (const std::exception& e) {
      return PatchError(1, e.what());
    }
  }
  if (installed) {
    // An application restart needed by the SDK install is passed up as rebootRequired.
    if (restartRequired) {
      HALVO_LOG_INFO("{} requires an application restart to apply, but was successful", context);
      rebootRequired = true;
    }
    return PatchError(0, "");
  }
  // A product that could not be closed gets its own error code so it can be told apart from a
  // generic failure.
  if (cannotTerminate) return PatchError(patch_error::kUnableToCloseProduct);
  return PatchError(1, "Failed to install patch");
}

bool OpswatPatcherAdaptor::InstallFromPreDownloadCache(const PatchLogContext& context, const std::string& patchId,
                                                       std::int32_t patchNumber, const std::string& title,
                                                       std::int32_t signatureId, bool forceClose,
                                                       bool* restartRequired, bool* cannotTerminate, bool isPatch,
                                                       bool backgroundPatching) {
  HALVO_LOG_INFO("{} checking pre-download cache for file", context);
  std::string installerPath;
  try {
    std::string expected;
    // A hash failure returns before the cleanup object exists, so the cache entries for the patch
    // are left in place.
    if (!sdk_->GetInstallerHash(patchNumber, title, signatureId, backgroundPatching, expected)) {
      HALVO_LOG_ERROR("{} failed to get hash to check pre-download cache", context);
      return false;
    }
    // Armed from here on, so every early return or exception below removes the patch's cache
    // entries and any copied installer.
    PreDownloadCacheCleanup cleanup{*this, patchId, context, installerPath, true};
    if (!preDownloadCache_->Contains(expected, patchId)) {
      HALVO_LOG_WARN("{} failed to find file in pre-download cache", context);
      return false;
    }
    // The copy lies in a folder of this run: another run installing the same patch has its own.
    const auto& folder = CopyFolder();
    // An empty folder path means the copy folder could not be made, which counts as a cache miss.
    if (folder.empty() || !preDownloadCache_->GetFile(expected, patchId, folder.string(), installerPath)) {
      HALVO_LOG_ERROR("{} failed to get file from pre-download cache", context);
      return false;
    }
    if (!sdk_->InstallFromFiles(patchNumber, title, signatureId, forceClose, installerPath, restartRequired,
                                cannotTerminate, isPatch, backgroundPatching)) {
      HALVO_LOG_ERROR("{} failed to install from pre-download cache", context);
      return false;
    }
    // On success the cleanup runs now, before the success log, and is disarmed so the destructor
    // does not run it a second time.
    cleanup.armed = false;
    cleanup.Run();
    HALVO_LOG_INFO("{} successfully installed file from pre-download cache", context);
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("{} exception thrown when trying to install file from pre-download cache. {}", context, e.what());
    return false;
  }
}

// ---- Pre-download ----

DownloadResult OpswatPatcherAdaptor::Download(const std::vector<PatchReportEntry>& entries) {
  DownloadResult result;
  // Clears leftovers before this run downloads any installer under a working name.
  work_names::RemoveLeftovers(fs::path(opswatPaths_->PatchesPath()));
  for (const auto& entry : entries) {
    if (!agentAlive.load()) {
      result.code = 1;
      result.message = std::string(opswat_patcher_adaptor::kAborted);
      return result;
    }
    // Only entries in the Approved state are fetched; all others are skipped without counting.
    if (entry.GetStatus() != static_cast<int>(ApprovalStatus::Approved)) continue;
    const Patch patch = entry.GetPatch();
    auto context = CallContext("Download", patch);
    ScopedCallContext scoped(*sdk_, context);
    HALVO_LOG_INFO("Pre-downloading {}", context);
    // Each failure overwrites the message, so the result keeps the last failure's text while
    // failed counts all of them.
    const auto fail = [&](std::string message) {
      result.code = 1;
      result.message = std::move(message);
      ++result.failed;
    };
    std::string installerPath;
    try {
      if (office365Patcher_->IsOffice365Patch(patch)) {
        HALVO_LOG_INFO("Skipping pre-downloading{} as it is a custom office deployment", context);
        // Office 365 patches are skipped without counting, since their custom deployment does not
        // use the cache.
        continue;
      }
      const auto data = opswat_patcher_adaptor::GetOpswatData(entry);
      std::int32_t signatureId = 0;
      bool backgroundPatching = false;
      if (data) {
        signatureId = data->signatureId;
        backgroundPatching = data->backgroundPatching;
        context.productId = signatureId;
        scoped.Update(context);
      }
      if (patch.GetType() == static_cast<int>(PatchType::Patch) && !data) {
        CaptureDistress(kDistressError, fmt::format("KELTOPM_DOWNLOAD_FAILED_SIGNATURE_{}", patch.GetLibraryPatchId()),
                fmt::format("Patch {} has no active signature!", patch.ToString()));
        auto text = fmt::format("Failed to get patch {} active signature.", context);
        HALVO_LOG_ERROR("{}", text);
        fail(std::move(text));
        continue;
      }
      const auto patchNumber = opswat_patcher_adaptor::PatchNumber(patch.GetLibraryPatchId(), true);
      std::string expected;
      if (!sdk_->GetInstallerHash(patchNumber, patch.GetTitle(), signatureId, backgroundPatching, expected)) {
        auto text = fmt::format("{} patch failed to get SHA-256 to pre-download", context);
        HALVO_LOG_ERROR("{}", text);
        fail(std::move(text));
        continue;
      }
      // When ShouldFetch declines, the patch is skipped and counted neither as a success nor as a
      // failure; result.deleted is passed in so the step can count entries it removes.
      if (!pre_download_step::ShouldFetch(*preDownloadCache_, expected, patch.GetId(), fmt::format("{}", context), result.deleted)) {
        continue;
      }
      bool verified = false;
      std::string installerSha256;
      if (!sdk_->DownloadInstaller(patchNumber, patch.GetTitle(), signatureId, backgroundPatching, verified,
                                   installerPath, installerSha256, false)) {
        CaptureDistress(kDistressError, fmt::format("KELTOPM_PRE_DOWNLOAD_FAILED_ON_DOWNLOAD_{}_{}", signatureId, patchNumber),
                fmt::format("DownloadInstaller[{}:{}] FAILED {} install failed on DOWNLOAD", patch.GetTitle(),
                            patchNumber, patch.IsPatch() ? "Patch" : "Product"));
        auto text = fmt::format("{} patch failed to pre-download", context);
        HALVO_LOG_ERROR("{}", text);
        fail(std::move(text));
        continue;
      }
      // The SDK's digest, not the earlier expected hash, is the key used to store the file; with
      // no digest the download is thrown away and not counted.
      if (installerSha256.empty()) {
        HALVO_LOG_WARN("{} {}", context, opswat_patcher_adaptor::kNoDigestNotCached);
        RemoveInstaller(installerPath);
        continue;
      }
      // A rejected add counts as a failure, and the downloaded file is still deleted so it does
      // not pile up in the patches folder.
      if (!preDownloadCache_->AddFile(installerSha256, patch.GetId(), fs::path(installerPath))) {
        auto text = fmt::format("{} failed to add file to pre-download cache", context);
        HALVO_LOG_ERROR("{}", text);
        fail(std::move(text));
        RemoveInstaller(installerPath);
        continue;
      }
    } catch (const std::exception& e) {
      auto text = fmt::format("Failed to pre-download patch {} installer. {}", context, e.what());
      HALVO_LOG_ERROR("{}", text);
      fail(std::move(text));
      continue;
    }
    // The downloaded file is deleted after the cache has accepted it, so after a successful
    // pre-download only the cache's entry remains.
    RemoveInstaller(installerPath);
    ++result.succeeded;
    HALVO_LOG_INFO("{} patch successfully pre-downloaded", context);
  }
  return result;
}

}  // namespace halvo
