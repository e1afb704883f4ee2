#pragma once
// What the rest of the program asks about the machine and the running process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/utility/process_executer.h"

namespace halvo {

struct PowerShellVersion {
  std::int32_t major = 0;
  std::int32_t minor = 0;
  bool operator==(const PowerShellVersion&) const = default;
};

class ISystemInfoGetter {
 public:
  virtual ~ISystemInfoGetter() = default;
  // A halvo::Architecture value: 2 (X64) on a 64-bit system, else 1 (X86).
  virtual int GetOsArchitecture() = 0;
  virtual bool IsFirstRunAfterReboot() = 0;
  virtual bool Is64BitOs() = 0;
  virtual std::filesystem::path GetProgramFiles64Folder() = 0;
  virtual std::filesystem::path GetProgramFilesFolder() = 0;
  virtual std::filesystem::path GetTempFolder() = 0;
  // A bare 19-character name: four groups of four hex digits joined by '-'.
  virtual std::filesystem::path GenerateUniqueTempName() = 0;
  virtual std::string GetSystemLocale() = 0;
  virtual std::wstring GetPowerShellPath() = 0;
  virtual bool IsRunningUnderWow64() = 0;
  virtual bool Is32BitOs() = 0;
  virtual bool IsDebuggerAttached() = 0;
  virtual std::optional<PowerShellVersion> GetPowerShellVersion() = 0;
  virtual std::optional<bool> IsMeteredConnection() = 0;
};

class SystemInfoGetter : public ISystemInfoGetter {
 public:
  explicit SystemInfoGetter(std::shared_ptr<IProcessExecuter> executer) : executer_(std::move(executer)) {}
  int GetOsArchitecture() override;
  bool IsFirstRunAfterReboot() override;
  bool Is64BitOs() override;
  std::filesystem::path GetProgramFiles64Folder() override;
  std::filesystem::path GetProgramFilesFolder() override;
  std::filesystem::path GetTempFolder() override;
  std::filesystem::path GenerateUniqueTempName() override;
  std::string GetSystemLocale() override;
  std::wstring GetPowerShellPath() override;
  bool IsRunningUnderWow64() override { return Is64BitOs(); }
  bool Is32BitOs() override { return !IsRunningUnderWow64(); }
  bool IsDebuggerAttached() override;
  std::optional<PowerShellVersion> GetPowerShellVersion() override;
  std::optional<bool> IsMeteredConnection() override;

 private:
  std::shared_ptr<IProcessExecuter> executer_;
  bool bitnessKnown_ = false;
  bool is64Bit_ = false;
  bool firstRunKnown_ = false;
  bool firstRun_ = false;
};

namespace system_info_getter {

inline constexpr std::string_view kFirstRunAtomName =
    "KeltoHalvo_firstRunAfterReboot_2d8d8fac-f471-49a6-8b4f-fb744f35fad8";
inline constexpr std::wstring_view kPowerShellSysnativePath =
    L"C:\\Windows\\Sysnative\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr std::wstring_view kPowerShellSystem32Path =
    L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr std::wstring_view kPowerShellVersionScript =
    L"$PSVersionTable.PSVersion.Major.ToString() + '.' + $PSVersionTable.PSVersion.Minor.ToString()";
inline constexpr std::string_view kUniqueNameModel = "%%%%-%%%%-%%%%-%%%%";
inline constexpr std::string_view kLocaleFallback = "en-US";
inline constexpr std::wstring_view kProgramFiles64Variable = L"ProgramW6432";
inline constexpr std::wstring_view kProgramFilesVariable = L"PROGRAMFILES";
inline constexpr std::wstring_view kTempVariable = L"TMP";
// The folders Windows gives these variables, used when the variable is unset here.
inline constexpr std::string_view kDefaultProgramFiles64Folder = "C:\\Program Files";
inline constexpr std::string_view kDefaultProgramFilesX86Folder = "C:\\Program Files (x86)";
inline constexpr std::string_view kDefaultTempFolder = "C:\\Windows\\Temp";

inline constexpr std::uint32_t kCostFixed = 0x2;
inline constexpr std::uint32_t kCostVariable = 0x4;

std::unique_ptr<ISystemInfoGetter> MakeSystemInfoGetter(std::shared_ptr<IProcessExecuter> executer);

// Running as the local system account (root here). Always engaged on this platform.
std::optional<bool> IsRunningAsLocalSystem();
// The variable's value as UTF-8, empty when unset or empty.
std::string ReadEnvironmentVariable(const std::wstring& name);
// Metered or not; throws when the answer cannot be had.
std::optional<bool> QueryMeteredConnection();
// The names of the cost flags joined by '|', "UNKNOWN" when none matches.
std::string ConnectionCostName(std::uint32_t cost);
// A folder from a variable's value: a Windows path is mapped onto the drive folder, a value
// that is already a path here is taken as it is, an empty value gives the mapped default.
std::filesystem::path FolderFromVariable(const std::string& value, std::string_view windowsDefault);

namespace testing {
// Forgets the process-wide architecture so a test can have it computed again.
void ResetOsArchitecture();
}  // namespace testing

}  // namespace system_info_getter
}  // namespace halvo
