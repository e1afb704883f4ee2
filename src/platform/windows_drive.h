#pragma once
// The one place that knows how fixed Windows paths land on this machine: a folder
// (HALVO_SYSTEM_DRIVE, default /var/lib/halvo/c) stands for the system drive C:\.
#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::platform {

inline constexpr const char* kSystemDriveVariable = "HALVO_SYSTEM_DRIVE";
inline constexpr const char* kDefaultSystemDrive = "/var/lib/halvo/c";

// The folder that stands for C:\ (read from the environment on every call, so tests can move it).
std::filesystem::path SystemDrive();

// Maps a fixed Windows path such as "C:\ProgramData\KeltoRMMAgent" below SystemDrive():
// the drive prefix is dropped, separators become '/', names are kept as they are.
// A text without a drive prefix is taken as relative to the drive root.
std::filesystem::path MapWindowsPath(std::string_view windowsPath);
std::filesystem::path MapWindowsPath(std::wstring_view windowsPath);

// A folder that the agent names in a setting (its install folder): a Windows path with a
// drive letter maps through MapWindowsPath(); an absolute path of this machine stands as it
// is; anything else (empty, relative) names no folder and gives an empty path, so that nothing
// is ever looked up or started relative to the current folder.
std::filesystem::path LocalFolderFromSetting(std::string_view value);

}  // namespace halvo::platform
