#pragma once
// An ISystemInfoGetter with fixed answers that a test sets as it needs.
#include <optional>
#include <string>

#include "common/utility/system_info_getter.h"

namespace halvo::test {

class FakeSystemInfoGetter : public ISystemInfoGetter {
 public:
  bool is64Bit = true;
  bool firstRun = false;
  std::filesystem::path programFiles64 = "/fake/Program Files";
  std::filesystem::path programFiles = "/fake/Program Files (x86)";
  std::filesystem::path tempFolder = "/fake/Temp";
  std::filesystem::path uniqueName = "0000-0000-0000-0000";
  std::string locale = "en-US";
  std::wstring powerShellPath = L"/fake/powershell.exe";
  bool debugger = false;
  std::optional<PowerShellVersion> powerShellVersion = PowerShellVersion{5, 1};
  std::optional<bool> metered = false;
  // Counts only Is64BitOs calls, not the other three answers derived from is64Bit.
  int is64BitOsCalls = 0;

  // Returns 2 when is64Bit is true and 1 otherwise.
  int GetOsArchitecture() override { return is64Bit ? 2 : 1; }
  bool IsFirstRunAfterReboot() override { return firstRun; }
  bool Is64BitOs() override {
    ++is64BitOsCalls;
    return is64Bit;
  }
  std::filesystem::path GetProgramFiles64Folder() override { return programFiles64; }
  std::filesystem::path GetProgramFilesFolder() override { return programFiles; }
  std::filesystem::path GetTempFolder() override { return tempFolder; }
  std::filesystem::path GenerateUniqueTempName() override { return uniqueName; }
  std::string GetSystemLocale() override { return locale; }
  std::wstring GetPowerShellPath() override { return powerShellPath; }
  bool IsRunningUnderWow64() override { return is64Bit; }
  bool Is32BitOs() override { return !is64Bit; }
  bool IsDebuggerAttached() override { return debugger; }
  std::optional<PowerShellVersion> GetPowerShellVersion() override { return powerShellVersion; }
  // metered can be set to std::nullopt to stand for an unknown connection, and powerShellVersion
  // likewise for a missing version.
  std::optional<bool> IsMeteredConnection() override { return metered; }
};

}  // namespace halvo::test
