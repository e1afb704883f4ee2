#pragma once
// The bridge to the OPSWAT SDK library libwaapi.dll: loads it, sends JSON requests through its
// four entry points, judges the answers, fetches and installs installers, and keeps the SDK's
// debug output. The engine adaptor is its only user.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/data/patch.h"
#include "common/utility/work_names.h"
#include "patchers/shared/patch_log_context.h"
#include "platform/library_loader.h"

namespace halvo {

class HalvoPaths;
class IHttpClient;
class ISettings;
class ISystemInfoGetter;
class OpswatPaths;

// What one call of wa_api_setup or wa_api_invoke gave back.
struct OpswatInvokeResult {
  int status = 0;        // 0 or more is success
  std::string response;  // the answer as UTF-8; empty when the library gave none
};

enum OpswatDumpPhase : int { kDumpPhaseInit = 0, kDumpPhaseScan = 1, kDumpPhaseApply = 2 };
enum OpswatDumpResult : int { kDumpResultInfo = 0, kDumpResultError = 1 };

class IOpswatSdk {
 public:
  virtual ~IOpswatSdk() = default;
  virtual bool Initialize() = 0;
  virtual bool Shutdown() = 0;
  // The status of the last failed SDK call; 0 when none.
  virtual int GetLastError() = 0;
  virtual bool DownloadInstaller(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                                 bool backgroundPatching, bool& verified, std::string& installerPath,
                                 std::string& expectedSha256, bool skipDownloadClient) = 0;
  virtual bool InstallPatchOrProduct(std::int32_t patchId, const std::string& name, std::int32_t signature,
                                     bool forceClose, std::string& installerPath, bool* restartRequired,
                                     bool* cannotTerminate, bool isPatch, bool backgroundPatching) = 0;
  virtual bool IsProductInstalled(std::int32_t patchId, const std::string& title,
                                  const std::vector<std::int32_t>& signatureIds, std::int32_t& signatureId,
                                  std::string& productName) = 0;
  virtual bool GetInstallerHash(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                                bool backgroundPatching, std::string& expectedSha256) = 0;
  virtual bool InstallFromFiles(std::int32_t patchId, const std::string& name, std::int32_t signature,
                                bool forceClose, const std::string& installerPath, bool* restartRequired,
                                bool* cannotTerminate, bool isPatch, bool backgroundPatching) = 0;
  // Whether the product carries its latest patch; empty when the SDK could not tell, so that an
  // unanswered query is never taken for "patched".
  virtual std::optional<bool> ProductHasLatestPatch(std::int32_t patchId, const std::string& name,
                                                    std::int32_t signature) = 0;
  virtual bool ProductIsAvailable(std::int32_t patchId, const std::string& name,
                                  const std::vector<PatchSignature>& signatures, std::int32_t* chosenSignature) = 0;
  virtual std::string GetProductVersion(std::int32_t patchId, const std::string& productName,
                                        std::int32_t signatureId) = 0;
  virtual bool IsPatchArchitectureSkipped(const std::string& title, std::int32_t patchId) = 0;
  virtual void EnableDebugDump() = 0;
  virtual void DeleteAndDisableDebugDump() = 0;
  virtual void SaveAndDisableDebugDump(int phase, int result) = 0;
  virtual void SetDumpLogsEnabled(bool enabled) = 0;
  virtual void ClearDumpPending() = 0;
  virtual void ApplyFinished(bool foundIssuesOnApply) = 0;
  // The patch step that the bridge's log lines name.
  virtual void SetCallContext(const PatchLogContext& context) = 0;
  virtual const PatchLogContext& CallContext() const = 0;
  virtual void SetHttpClient(const std::shared_ptr<IHttpClient>& client) = 0;
  virtual bool GetLatestInstallerObject(std::int32_t patchId, const std::string& productName,
                                        std::int32_t signatureId, bool download, bool backgroundPatching,
                                        bool& verified, nlohmann::json& resultObject) = 0;
  // Forgets the last SDK error, so that a patch's error data holds only its own failures.
  virtual void ClearLastError() = 0;
};

namespace opswat_sdk {

// Entry points of libwaapi.dll. Text is the platform's wchar_t.
using SetupFunction = int(const wchar_t* request, wchar_t** answer);
using InvokeFunction = int(const wchar_t* request, wchar_t** answer);
using FreeFunction = void(wchar_t* answer);
using TeardownFunction = int();

inline constexpr std::string_view kSetupEntry = "wa_api_setup";
inline constexpr std::string_view kTeardownEntry = "wa_api_teardown";
inline constexpr std::string_view kInvokeEntry = "wa_api_invoke";
inline constexpr std::string_view kFreeEntry = "wa_api_free";

// SDK methods.
inline constexpr int kMethodDetectProducts = 0;
inline constexpr int kMethodProductVersion = 100;
inline constexpr int kMethodProductDetection = 109;
inline constexpr int kMethodLatestInstaller = 50300;
inline constexpr int kMethodInstallFromFiles = 50301;
inline constexpr int kMethodPatchDatabase = 50302;
inline constexpr int kMethodPatchLevel = 50500;
inline constexpr int kMethodVmodDatabase = 50520;

// SDK statuses with a meaning of their own.
inline constexpr int kStatusSetupRepeated = -6;
inline constexpr int kStatusNotRecorded = -28;
inline constexpr int kStatusCannotCloseApplication = -1030;
inline constexpr int kStatusValidationFailed = 14;
inline constexpr int kStatusCannotValidate = 15;

// The set-up asks the SDK to check the signatures of what it downloads: its own download is the
// fallback for every installer whose digest could not be confirmed, so it must stay validated.
inline constexpr bool kSkipSignatureCheck = false;

// {"input": {...}} written compactly with sorted keys.
std::string Request(nlohmann::json input);

// Makes the bridge; loads nothing.
std::unique_ptr<IOpswatSdk> MakeOpswatSdk(const std::shared_ptr<HalvoPaths>& programPaths,
                                          const std::shared_ptr<ISettings>& settings,
                                          const std::shared_ptr<ISystemInfoGetter>& systemInfo);

// The installer verdict of an SDK download answer.
bool VerifyInstallerObject(const nlohmann::json& answer, std::int32_t signatureId, const std::string& productName,
                           std::int32_t patchId, const PatchLogContext& context);

std::string DumpPhaseName(int phase);
std::string DumpResultName(int result);
}  // namespace opswat_sdk

class OpswatSdk : public IOpswatSdk {
 public:
  OpswatSdk(std::shared_ptr<OpswatPaths> paths, std::shared_ptr<ISettings> settings,
            std::shared_ptr<ISystemInfoGetter> systemInfo, std::string installerDownloadToken = {});
  ~OpswatSdk() override;

  bool Initialize() override;
  bool Shutdown() override;
  int GetLastError() override { return lastSdkError_; }
  bool DownloadInstaller(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                         bool backgroundPatching, bool& verified, std::string& installerPath,
                         std::string& expectedSha256, bool skipDownloadClient) override;
  bool InstallPatchOrProduct(std::int32_t patchId, const std::string& name, std::int32_t signature, bool forceClose,
                             std::string& installerPath, bool* restartRequired, bool* cannotTerminate, bool isPatch,
                             bool backgroundPatching) override;
  bool IsProductInstalled(std::int32_t patchId, const std::string& title,
                          const std::vector<std::int32_t>& signatureIds, std::int32_t& signatureId,
                          std::string& productName) override;
  bool GetInstallerHash(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                        bool backgroundPatching, std::string& expectedSha256) override;
  bool InstallFromFiles(std::int32_t patchId, const std::string& name, std::int32_t signature, bool forceClose,
                        const std::string& installerPath, bool* restartRequired, bool* cannotTerminate, bool isPatch,
                        bool backgroundPatching) override;
  std::optional<bool> ProductHasLatestPatch(std::int32_t patchId, const std::string& name,
                                            std::int32_t signature) override;
  bool ProductIsAvailable(std::int32_t patchId, const std::string& name, const std::vector<PatchSignature>& signatures,
                          std::int32_t* chosenSignature) override;
  std::string GetProductVersion(std::int32_t patchId, const std::string& productName,
                                std::int32_t signatureId) override;
  bool IsPatchArchitectureSkipped(const std::string& title, std::int32_t patchId) override;
  void EnableDebugDump() override;
  void DeleteAndDisableDebugDump() override;
  void SaveAndDisableDebugDump(int phase, int result) override;
  void SetDumpLogsEnabled(bool enabled) override { saveSuccessfulDumps_ = enabled; }
  void ClearDumpPending() override { dumpNotNeeded_ = false; }
  void ApplyFinished(bool foundIssuesOnApply) override;
  void SetCallContext(const PatchLogContext& context) override { callContext_ = context; }
  const PatchLogContext& CallContext() const override { return callContext_; }
  void SetHttpClient(const std::shared_ptr<IHttpClient>& client) override;
  bool GetLatestInstallerObject(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                                bool download, bool backgroundPatching, bool& verified,
                                nlohmann::json& resultObject) override;
  void ClearLastError() override { lastSdkError_ = 0; }

  // Plumbing, public for the tests of the request path.
  OpswatInvokeResult Setup(const std::string& request);
  OpswatInvokeResult Invoke(const std::string& request);
  bool CheckResult(const OpswatInvokeResult& result, std::string_view method, const std::string& productName,
                   const std::string& patchId, nlohmann::json& answer, std::string* errorText = nullptr);
  std::string PickHashValue(const nlohmann::json& object, const std::string& key) const;
  std::string ExpectedSha256(const nlohmann::json& resultObject) const;
  bool LoadKeltoPMLibs();
  int State() const { return state_; }
  bool PatchChecksumLoaded() const { return patchChecksumLoaded_; }

 private:
  bool Ready() const { return state_ >= 2; }
  OpswatInvokeResult Call(opswat_sdk::InvokeFunction* entry, const std::string& request);
  bool ConsumeOfflineVmodDatabase();
  bool LoadPatchDatabase();
  void DetectProducts();
  bool DownloadThroughClient(std::int32_t patchId, const std::string& productName, std::int32_t signatureId,
                             bool backgroundPatching, bool& verified, std::string& installerPath,
                             std::string& expectedSha256);
  bool CheckInstallerValidationStatus(int status, const std::string& productName, std::int32_t signatureId,
                                      std::int32_t patchId);
  bool ApiInstallFromFiles(std::int32_t patchId, const std::string& name, std::int32_t signature, bool forceClose,
                           bool backgroundPatching, const std::string& installerPath, bool* restartRequired,
                           bool* cannotTerminate, std::string& details);
  void HandleDebugDumps(bool lastOperationSucceeded);
  // This run's folder below the installer folder for the files it fetches itself, made on first
  // use; empty when it cannot be made.
  const std::filesystem::path& FetchFolder();

  platform::LoadedLibrary library_;
  opswat_sdk::SetupFunction* setup_ = nullptr;
  opswat_sdk::TeardownFunction* teardown_ = nullptr;
  opswat_sdk::InvokeFunction* invoke_ = nullptr;
  opswat_sdk::FreeFunction* free_ = nullptr;
  int lastSdkError_ = 0;
  bool saveSuccessfulDumps_ = false;
  int state_ = 0;
  bool patchChecksumLoaded_ = false;
  std::shared_ptr<OpswatPaths> paths_;
  std::shared_ptr<ISystemInfoGetter> systemInfo_;
  std::shared_ptr<ISettings> settings_;
  bool dumpNotNeeded_ = true;
  bool forceSave_ = false;
  int dumpPhase_ = kDumpPhaseScan;
  int dumpResult_ = kDumpResultInfo;
  bool hasHttpClient_ = false;
  std::shared_ptr<IHttpClient> httpClient_;
  PatchLogContext callContext_;
  std::string installerDownloadToken_;
  std::unique_ptr<work_names::RunFolder> fetchFolder_;
};

}  // namespace halvo
