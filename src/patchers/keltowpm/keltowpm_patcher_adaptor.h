#pragma once
// The KeltoWPM engine (provider 4): scans and applies patches through the maker's WPM tool.
// It runs the tool with its switches, leaves an apply run's patch ids in the tool's database
// under a run token, and reads the tool's report file back.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/settings/settings.h"
#include "common/utility/file.h"
#include "common/utility/process_executer.h"
#include "patchers/keltowpm/keltowpm_paths.h"
#include "patchers/keltowpm/storage/keltowpm_storage.h"
#include "patchers/patcher.h"
#include "platform/library_loader.h"

namespace halvo::keltowpm {

// Seconds since 1970; the run token and "--mon-time" come from it.
using Clock = std::function<std::int64_t()>;

class PatcherAdaptor : public IPatcher {
 public:
  PatcherAdaptor(std::shared_ptr<IFile> file, std::shared_ptr<ISettings> settings, std::shared_ptr<Paths> paths,
                 std::shared_ptr<IProcessExecuter> executer, std::shared_ptr<IStorage> storage, Clock clock);

  ListResult List() override { return {}; }
  ScanResult Scan(const PolicyPatchMap& patches) override;
  ApplyResult Apply(const std::vector<PatchReportEntry>& entries) override;

  std::vector<std::wstring> BuildScanCommand();
  std::vector<std::wstring> BuildApplyCommand(std::int32_t runToken);

 private:
  ScanResult ScanPatches(const PolicyPatchMap& patches);
  ApplyResult ApplyPatches(const std::vector<PatchReportEntry>& entries);
  std::optional<std::int32_t> SaveInstallGuids(const std::vector<std::string>& uids);
  // The refusal of a tool path that is not absolute; none when the tool may run.
  std::optional<std::pair<std::int32_t, std::string>> RefuseRelativeToolPath();
  // Runs the tool; a failure (time-out or failing exit code) as code and message.
  std::optional<std::pair<std::int32_t, std::string>> RunTool(const std::vector<std::wstring>& command,
                                                              std::int32_t& exitCode);
  // The report object under reportKey, or the failure that stands in for it.
  struct Report;
  Report ReadReport(const std::wstring& path, std::string_view reportKey);

  std::shared_ptr<Paths> paths_;
  std::shared_ptr<ISettings> settings_;
  std::shared_ptr<IFile> file_;
  std::shared_ptr<IProcessExecuter> executer_;
  std::shared_ptr<IStorage> storage_;
  Clock clock_;
};

inline constexpr std::string_view kEngineName = "keltowpm";
inline constexpr std::string_view kRunTool = "KeltoWPM.exe";
inline constexpr std::string_view kInstallGuidsParameter = "install_guids";
inline constexpr char kUidSeparator = ';';
inline constexpr std::string_view kAbortedMessage = "Halvo execution was aborted";
inline constexpr std::string_view kSaveGuidsFailedMessage = "Failed to save patch guids for installation to DB";
inline constexpr std::string_view kTimedOutMessage = "Keltoone Engine Timed out";
inline constexpr std::string_view kUnreadableFileMessage = "Failed to parse file [{}]";
inline constexpr std::string_view kNoReportMessage = "No [{}] in file [{}]";
// A patch uid holding the separator of the "install_guids" list cannot be passed to the tool.
inline constexpr std::int32_t kRefusedUidCode = 1;
inline constexpr std::string_view kRefusedUidMessage = "Patch id holds ';' and cannot be passed to KeltoWPM";
// The tool runs with the service's rights, so it is never started by a path resolved against the
// current folder (the agent's install folder unknown); the winget library is refused alike.
inline constexpr std::int32_t kToolPathRefusedCode = platform::kErrorInvalidParameter;
inline constexpr std::string_view kToolPathRefusedMessage =
    "KeltoWPM not started: the agent install folder is not known, tool path [{}] is not absolute";

}  // namespace halvo::keltowpm

namespace halvo::keltowpm_patcher_adaptor {

std::unique_ptr<IPatcher> MakePatcherAdaptor(std::shared_ptr<IFile> file, std::shared_ptr<ISettings> settings,
                                             std::shared_ptr<keltowpm::Paths> paths,
                                             std::shared_ptr<IProcessExecuter> executer,
                                             std::shared_ptr<keltowpm::IStorage> storage);

}  // namespace halvo::keltowpm_patcher_adaptor
