#pragma once
// The OS patch manager runs os-scan and os-apply through an operating-system patch
// source, approving each patch by the OS patching configuration.
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/data/os_patch.h"
#include "patchers/os_patcher.h"

namespace halvo {

class HalvoPaths;
class IPatchStorage;
class ISettings;
struct OsPatchingConfig;

class IOSPatchManager {
 public:
  virtual ~IOSPatchManager() = default;
  virtual OSPatchReport Scan(const OsPatchingConfig& config) = 0;
  // The apply report, then the scan that followed it (or the pre-apply scan when the
  // road ended early).
  virtual OSPatchApplyReports Apply(const OsPatchingConfig& config) = 0;
};

class OSPatchManager final : public IOSPatchManager {
 public:
  // The source may be empty: no OS patch source exists for this system. Both commands
  // then report kNoOsPatchSource.
  OSPatchManager(std::shared_ptr<IOSPatcher> source, std::shared_ptr<IPatchStorage> patchStorage,
                 std::shared_ptr<ISettings> settings, std::shared_ptr<HalvoPaths> paths);

  OSPatchReport Scan(const OsPatchingConfig& config) override;
  OSPatchApplyReports Apply(const OsPatchingConfig& config) override;

 private:
  // The source's Apply, with the QA-forced failures of the internal test environment.
  OSApplyResult ApplyWithSource(const std::vector<OSPatchReportEntry>& entries);

  std::shared_ptr<IOSPatcher> source_;
  std::shared_ptr<IPatchStorage> patchStorage_;
  std::shared_ptr<ISettings> settings_;
  std::shared_ptr<HalvoPaths> paths_;
};

namespace os_patch_manager {

std::unique_ptr<IOSPatchManager> MakeOSPatchManager(std::shared_ptr<IOSPatcher> source,
                                                    std::shared_ptr<IPatchStorage> patchStorage,
                                                    std::shared_ptr<ISettings> settings,
                                                    std::shared_ptr<HalvoPaths> paths);

// One entry per patch: the override's action, else the status of its severity.
std::vector<OSPatchReportEntry> BuildScanReport(const std::unordered_map<std::string, OSPatch>& patches,
                                                const OsPatchingConfig& config);
std::vector<OSPatchReportEntry> BuildApplyReport(const std::unordered_map<std::string, OSPatchResult>& results);

}  // namespace os_patch_manager
}  // namespace halvo
