#include "patchers/opswat/opswat_sdk_debugmgr.h"

#include <chrono>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>

#include "common/logger/logger.h"
#include "common/utility/fileutils.h"
#include "common/utility/ziputils.h"
#include "platform/windows_drive.h"

namespace halvo::OpswatSdkDebugMgr {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDataRoot = "C:\\ProgramData\\KeltoRMMAgent";
constexpr std::string_view kSdkFolder = "components/app-patching-ops/content/lib";
constexpr std::string_view kArchiveFolder = "logs/KeltoPM";

}  // namespace

fs::path SdkFolder() { return platform::MapWindowsPath(kDataRoot) / kSdkFolder; }
fs::path ArchiveFolder() { return platform::MapWindowsPath(kDataRoot) / kArchiveFolder; }

std::string TimeText() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto text = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
  for (auto& c : text) {
    if (c == ':') c = '.';
  }
  return text;
}

void CreateDebugMarker() {
  try {
    const auto folder = SdkFolder();
    std::error_code error;
    if (!fs::exists(fs::status(folder, error))) {
      fs::create_directories(folder, error);
      if (error) {
        HALVO_LOG_ERROR("Failed to create KeltoPM debug directory [{}]. Reason: {}", folder.string(), error.message());
        return;
      }
    }
    const auto marker = folder / kMarkerName;
    std::ofstream file(marker, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      HALVO_LOG_ERROR("Failed to create KeltoPM debug file [{}]. Reason: {}", marker.string(), errno);
    }
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("KeltoPMOpswatSdkDebugMgr(): {}", e.what());
  }
}

void RemoveDebugMarker() {
  try {
    fileutils::RemoveWithRetries(SdkFolder() / kMarkerName);
    fileutils::KeepNewestFiles(ArchiveFolder(), std::string(kArchivePattern), kArchivesKept);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("KeltoPMOpswatSdkDebugMgr(): {}", e.what());
  }
}

void CleanUpDebugFiles() {
  try {
    RemoveDebugMarker();
    fileutils::KeepNewestFiles(SdkFolder(), std::string(kDebugFilePattern), 0);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("KeltoPMOpswatSdkDebugMgr(): {}", e.what());
  }
}

bool EnsureArchiveFolder() {
  const auto folder = ArchiveFolder();
  std::error_code error;
  if (fs::is_directory(folder, error)) return true;
  fs::create_directory(folder, error);
  if (error) {
    HALVO_LOG_ERROR("Couldn't create folder {} because {}", folder.string(), error.message());
    return false;
  }
  return true;
}

void SaveDebugFiles(const std::string& timeText, std::string_view phaseName, std::string_view resultName) {
  try {
    RemoveDebugMarker();
    std::vector<fs::directory_entry> entries;
    fileutils::ListFilesMatching(SdkFolder(), entries, std::string(kDebugFilePattern));
    std::vector<fs::path> files;
    for (const auto& entry : entries) files.push_back(entry.path());
    if (files.empty()) {
      HALVO_LOG_INFO("No debug files were generated for KeltoPM, nothing to zip.");
    } else if (!EnsureArchiveFolder()) {
      HALVO_LOG_ERROR("There is no debug folder to move the {} debug dump files.", files.size());
    } else {
      const auto stem = fmt::format("KeltoPM.{}.{}", phaseName, resultName);
      auto time = timeText;
      for (auto& c : time) {
        if (c == ':') c = '.';
      }
      const auto fileName = fmt::format("{}.{}.zip", stem, time);
      fileutils::KeepNewestFiles(ArchiveFolder(), fmt::format("{}.*.zip", stem), kArchivesKept);
      std::string error;
      if (!ziputils::ZipPath(ArchiveFolder() / fileName, files, error)) {
        HALVO_LOG_ERROR("Failed to zip KeltoPM debug logs. '{}'", error);
      }
    }
    CleanUpDebugFiles();
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("OpswatSdkDebugMgr(): {}", e.what());
  }
}

}  // namespace halvo::OpswatSdkDebugMgr
