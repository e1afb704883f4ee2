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

}  // namespace halvo::platform
