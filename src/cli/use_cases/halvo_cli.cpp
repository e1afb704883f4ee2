/*
 * Runs each command against the injected managers and wraps the outcome in an OutputBoundary,
 * whose constructor renders the report at once. Policy-driven commands first read the software
 * policy or the OS patching configuration from parameter storage. A non-zero error code there
 * skips the manager and copies the code and message into the report's sections, so a configuration
 * failure still ends in a normal report. The first constructor sets only the application manager
 * and the second only the OS manager.
 */
#include "cli/use_cases/halvo_cli.h"

#include "cli/use_cases/os_patch_manager.h"
#include "cli/use_cases/parameters_storage.h"
#include "cli/use_cases/patch_manager.h"
#include "common/data/report_results.h"
#include "common/downloaders/cachenode_http_client.h"
#include "common/logger/logger.h"

namespace halvo {

HalvoCLI::HalvoCLI(std::shared_ptr<IPatchManager> patchManager, std::shared_ptr<IParametersStorage> parametersStorage,
                   bool cacheNodesNeeded)
    : patchManager_(std::move(patchManager)), parametersStorage_(std::move(parametersStorage)) {
  // This runs in the constructor, so the manager already has the client before any command runs.
  if (cacheNodesNeeded) SetUpCacheNodeClient();
}

HalvoCLI::HalvoCLI(std::shared_ptr<IOSPatchManager> osPatchManager, std::shared_ptr<IParametersStorage> parametersStorage)
    : osPatchManager_(std::move(osPatchManager)), parametersStorage_(std::move(parametersStorage)) {}

void HalvoCLI::SetUpCacheNodeClient() {
  const std::string list = parametersStorage_->GetCacheNodeList();
  // An empty list, or one from which the client gets no cache nodes, leaves the manager's HTTP
  // client unchanged and logs once.
  if (!list.empty()) {
    auto client = std::make_shared<CacheNodeHttpClient>(list);
    if (!client->GetCacheNodes().empty()) {
      patchManager_->SetHttpClient(client);
      return;
    }
  }
  HALVO_LOG_INFO("No cachenodes configured");
}

std::unique_ptr<IOutputBoundary> HalvoCLI::Apply(std::int64_t monTime) {
  const SoftwarePolicyResult& policy = parametersStorage_->GetSoftwarePolicy();
  ApplyReportResult result;
  if (policy.error.code != 0) {
    // The apply report has both a scan and an apply section; the chained assignment gives both the
    // same policy error.
    result.applyReport.code = result.scanReport.code = policy.error.code;
    result.applyReport.message = result.scanReport.message = policy.error.message;
  } else {
    result = patchManager_->Apply(policy.policy);
  }
  return std::make_unique<OutputBoundary>(result, monTime);
}

std::unique_ptr<IOutputBoundary> HalvoCLI::Scan(std::int64_t monTime) {
  const SoftwarePolicyResult& policy = parametersStorage_->GetSoftwarePolicy();
  ScanReportResult result;
  if (policy.error.code != 0) {
    // The scan report also carries a download section, and it gets the policy error too.
    result.scanReport.code = result.downloadReport.code = policy.error.code;
    result.scanReport.message = result.downloadReport.message = policy.error.message;
  } else {
    result = patchManager_->Scan(policy.policy);
  }
  return std::make_unique<OutputBoundary>(result, monTime);
}

std::unique_ptr<IOutputBoundary> HalvoCLI::Download(std::int64_t monTime, bool clearCache) {
  DownloadResult result;
  // Clearing the cache reads no policy, so a policy error does not stop it.
  if (clearCache) {
    result = patchManager_->ClearCache();
  } else {
    const SoftwarePolicyResult& policy = parametersStorage_->GetSoftwarePolicy();
    if (policy.error.code != 0) {
      result.code = policy.error.code;
      result.message = policy.error.message;
    } else {
      result = patchManager_->Download(policy.policy);
    }
  }
  return std::make_unique<OutputBoundary>(result, monTime);
}

std::unique_ptr<IOutputBoundary> HalvoCLI::List(std::int64_t monTime) {
  // List reads no parameters, so there is no error short-cut; whatever the manager returns is
  // reported.
  return std::make_unique<OutputBoundary>(patchManager_->List(), monTime);
}

std::unique_ptr<IOutputBoundary> HalvoCLI::Upgrade(std::int64_t monTime) {
  const SoftwarePolicyResult& policy = parametersStorage_->GetSoftwarePolicy();
  UpgradeReportResult result;
  if (policy.error.code != 0) {
    result.code = policy.error.code;
    result.message = policy.error.message;
  } else {
    result = patchManager_->Upgrade(policy.policy);
  }
  return std::make_unique<OutputBoundary>(result, monTime);
}

std::unique_ptr<IOutputBoundary> HalvoCLI::OsScan(std::int64_t monTime) {
  // OS commands read the OS patching configuration instead of the software policy.
  const OsPatchingConfigResult config = parametersStorage_->GetOsPatchingConfig();
  OsPatchReportResult result;
  if (config.error.code != 0) {
    result.code = config.error.code;
    result.message = config.error.message;
  } else {
    result = osPatchManager_->Scan(config.config);
  }
  return std::make_unique<OutputBoundary>(result, monTime);
}

std::unique_ptr<IOutputBoundary> HalvoCLI::OsApply(std::int64_t monTime) {
  const OsPatchingConfigResult config = parametersStorage_->GetOsPatchingConfig();
  OsApplyReportResult result;
  if (config.error.code != 0) {
    // As in Apply, the configuration error goes into both the scan and the apply section.
    result.applyReport.code = result.scanReport.code = config.error.code;
    result.applyReport.message = result.scanReport.message = config.error.message;
  } else {
    result = osPatchManager_->Apply(config.config);
  }
  return std::make_unique<OutputBoundary>(result, monTime);
}

}  // namespace halvo
