#pragma once
// Where the program keeps its files: the data root, derived from the program's own
// location, and every fixed file and folder below it.
#include <string>
#include <string_view>

namespace halvo {

class HalvoPaths {
 public:
  // programPath is the program as it was started (argv[0]); agentLocationSetting is the agent's
  // install folder as its registry settings hold it (see AgentInstallPath); programDataRoot is the agent's fixed data folder on this machine.
  // Creates the storage, result and log folders; throws std::filesystem::filesystem_error when
  // one cannot be created.
  HalvoPaths(std::wstring programPath, std::wstring_view agentLocationSetting, std::wstring programDataRoot);

  const std::wstring& PatchingDbPath() const { return patchingDbPath_; }
  const std::wstring& PreDownloadCacheDbPath() const { return preDownloadCacheDbPath_; }
  const std::wstring& PreDownloadCacheFolder() const { return preDownloadCacheFolder_; }
  const std::wstring& LogFilePath() const { return logFilePath_; }
  const std::wstring& ApplyOutputPath() const { return applyOutputPath_; }
  const std::wstring& DownloadOutputPath() const { return downloadOutputPath_; }
  const std::wstring& ListOutputPath() const { return listOutputPath_; }
  const std::wstring& OsApplyOutputPath() const { return osApplyOutputPath_; }
  const std::wstring& OsScanOutputPath() const { return osScanOutputPath_; }
  const std::wstring& ScanOutputPath() const { return scanOutputPath_; }
  const std::wstring& UpgradeOutputPath() const { return upgradeOutputPath_; }
  const std::wstring& FailedPatchIdsPath() const { return failedPatchIdsPath_; }
  const std::wstring& PolicyConfigPath() const { return policyConfigPath_; }
  const std::wstring& ProgramDataPath() const { return programDataRoot_; }
  // The agent's install folder on this machine, the one place every consumer takes it from
  // (engine libraries and tools, CA bundle, FIPS configuration): a setting with a drive letter
  // maps below the system-drive folder, an absolute path stands as it is; empty when the
  // setting names no usable folder.
  const std::wstring& AgentInstallPath() const { return agentInstallLocation_; }

 private:
  std::wstring agentInstallLocation_;
  std::wstring dataRoot_;
  std::wstring programDataRoot_;

  std::wstring patchingDbPath_;
  std::wstring preDownloadCacheDbPath_;
  std::wstring preDownloadCacheFolder_;
  std::wstring logFilePath_;
  std::wstring applyOutputPath_;
  std::wstring downloadOutputPath_;
  std::wstring listOutputPath_;
  std::wstring osApplyOutputPath_;
  std::wstring osScanOutputPath_;
  std::wstring scanOutputPath_;
  std::wstring upgradeOutputPath_;
  std::wstring failedPatchIdsPath_;
  std::wstring policyConfigPath_;
};

namespace halvo_paths {

// The agent's fixed data folder as it lies on this machine (C:\ProgramData\KeltoRMMAgent mapped).
std::wstring FixedDataRoot();

// The data root of a program started as programPath: fixedRoot when the program's folder
// begins with exactly that text, else the program's folder (empty for a bare file name).
std::wstring DataRootFor(std::wstring_view programPath, std::wstring_view fixedRoot);

// base + '/' + relative, without doubling a separator; an empty base gives relative alone.
std::wstring JoinPath(std::wstring_view base, std::wstring_view relative);

}  // namespace halvo_paths

}  // namespace halvo
