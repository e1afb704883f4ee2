#pragma once
// The SDK writes "v4Debug*" files while a marker file lies beside its library. These file
// operations switch that output on and off, and archive or delete what it wrote.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::OpswatSdkDebugMgr {

inline constexpr std::string_view kMarkerName = "v4Debug.dat";
inline constexpr std::string_view kDebugFilePattern = "v4Debug.*";
inline constexpr std::string_view kArchivePattern = ".*.zip";
// Archives kept in the archive folder.
inline constexpr int kArchivesKept = 2;

// The fixed folders: the SDK library's folder and the archive folder, below the agent's fixed
// data folder on this machine.
std::filesystem::path SdkFolder();
std::filesystem::path ArchiveFolder();

void CreateDebugMarker();
void RemoveDebugMarker();
void CleanUpDebugFiles();
bool EnsureArchiveFolder();
// Written in the archived copies in place of the secret's value.
inline constexpr std::string_view kSecretMask = "***";
// How much of a debug file is read at a time while masking.
inline constexpr std::size_t kMaskingChunkBytes = 64 * 1024;

// Archives the SDK's debug files as "KeltoPM.<phase>.<result>.<time text>.zip", then cleans up.
// The SDK writes its requests into those files, the installer-download token among them: with a
// non-empty secret the archive holds copies in which its value (as written and as written inside
// a JSON string) is replaced by kSecretMask. The SDK's own files are not changed.
void SaveDebugFiles(const std::string& timeText, std::string_view phaseName, std::string_view resultName,
                    std::string_view secret);

// The current time in whole seconds as UTC ISO 8601 with 'Z', every ':' turned into '.'.
std::string TimeText();

}  // namespace halvo::OpswatSdkDebugMgr
