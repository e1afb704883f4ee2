#pragma once
// One entry point per command: read what the command needs, run one manager operation and
// wrap the outcome into the command's report.
#include <cstdint>
#include <memory>

#include "cli/output_boundary/output_boundary.h"

namespace halvo {

class IPatchManager;
class IOSPatchManager;
class IParametersStorage;

class HalvoCLI {
 public:
  // Application commands. When cache nodes are needed, the cache-node client is set up at
  // once and handed to the manager when the agent configured at least one node.
  HalvoCLI(std::shared_ptr<IPatchManager> patchManager, std::shared_ptr<IParametersStorage> parametersStorage,
           bool cacheNodesNeeded);
  // OS commands.
  HalvoCLI(std::shared_ptr<IOSPatchManager> osPatchManager, std::shared_ptr<IParametersStorage> parametersStorage);

  std::unique_ptr<IOutputBoundary> Apply(std::int64_t monTime);
  std::unique_ptr<IOutputBoundary> Scan(std::int64_t monTime);
  std::unique_ptr<IOutputBoundary> Download(std::int64_t monTime, bool clearCache);
  std::unique_ptr<IOutputBoundary> List(std::int64_t monTime);
  std::unique_ptr<IOutputBoundary> Upgrade(std::int64_t monTime);
  std::unique_ptr<IOutputBoundary> OsScan(std::int64_t monTime);
  std::unique_ptr<IOutputBoundary> OsApply(std::int64_t monTime);

 private:
  void SetUpCacheNodeClient();

  std::shared_ptr<IPatchManager> patchManager_;
  std::shared_ptr<IOSPatchManager> osPatchManager_;
  std::shared_ptr<IParametersStorage> parametersStorage_;
};

}  // namespace halvo
