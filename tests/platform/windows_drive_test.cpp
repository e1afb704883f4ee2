/*
 * Tests how Windows-style paths map onto a local folder that stands for the system drive, taken
 * from the kSystemDriveVariable environment variable. It covers fixed paths, folder settings and
 * the default used when the variable is unset.
 */
#include "platform/windows_drive.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvo::platform {
namespace {

TEST(WindowsDrive, MapsFixedPathsBelowTheDriveFolder) {
  ::setenv(kSystemDriveVariable, "/tmp/drive", 1);
  struct Row {
    std::string_view windows;
    std::string expected;
  } rows[] = {
      {"C:\\ProgramData\\KeltoRMMAgent", "/tmp/drive/ProgramData/KeltoRMMAgent"},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
       "/tmp/drive/Windows/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {"c:/Program Files (x86)", "/tmp/drive/Program Files (x86)"},
      {"C:\\", "/tmp/drive"},
      {"\\Windows\\Temp", "/tmp/drive/Windows/Temp"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(MapWindowsPath(row.windows).string(), row.expected) << row.windows;
  }
  // The wide-string overload maps to the same result.
  EXPECT_EQ(MapWindowsPath(std::wstring_view(L"C:\\ProgramData\\KeltoRMMAgent")).string(),
            "/tmp/drive/ProgramData/KeltoRMMAgent");
}

TEST(WindowsDrive, AFolderSettingIsAMappedWindowsPathOrAnAbsolutePathOrNone) {
  ::setenv(kSystemDriveVariable, "/tmp/drive", 1);
  struct Row {
    std::string_view setting;
    std::string expected;
  } rows[] = {
      {"C:\\Program Files (x86)\\KeltoRMMAgent", "/tmp/drive/Program Files (x86)/KeltoRMMAgent"},
      {"c:/Agent", "/tmp/drive/Agent"},
      {"/opt/kelto/agent", "/opt/kelto/agent"},
      // Never a folder relative to wherever the program was started.
      {"", ""},
      {"KeltoRMMAgent", ""},
      {"./agent", ""},
      {"\\Program Files\\KeltoRMMAgent", ""},
  };
  for (const auto& row : rows) {
    // An empty path means the setting gives no folder.
    EXPECT_EQ(LocalFolderFromSetting(row.setting).string(), row.expected) << row.setting;
  }
}

TEST(WindowsDrive, DefaultsWhenTheVariableIsUnset) {
  ::unsetenv(kSystemDriveVariable);
  // When the variable is unset, the result is kDefaultSystemDrive.
  EXPECT_EQ(SystemDrive().string(), kDefaultSystemDrive);
}

}  // namespace
}  // namespace halvo::platform
