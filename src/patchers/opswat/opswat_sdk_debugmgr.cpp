/*
 * Manages the SDK's debug output files through a marker file and a rotating archive.
 * CreateDebugMarker writes an empty file named kMarkerName into the SDK folder. SaveDebugFiles
 * removes that marker and zips every file matching kDebugFilePattern into the archive folder under
 * a phase, result and UTC time name, masking a secret when one is given, then deletes the
 * originals. CleanUpDebugFiles drops the marker and the files without archiving. Every public step
 * catches and logs exceptions instead of passing them on.
 */
#include "patchers/opswat/opswat_sdk_debugmgr.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "common/logger/logger.h"
#include "common/utility/fileutils.h"
#include "common/utility/ziputils.h"
#include "platform/file_modes.h"
#include "platform/windows_drive.h"

namespace halvo::OpswatSdkDebugMgr {
namespace {

namespace fs = std::filesystem;

// Passed through platform::MapWindowsPath before SdkFolder and ArchiveFolder append their relative
// parts, so the same layout is found wherever the platform maps this root.
constexpr std::string_view kDataRoot = "C:\\ProgramData\\KeltoRMMAgent";
constexpr std::string_view kSdkFolder = "components/app-patching-ops/content/lib";
constexpr std::string_view kArchiveFolder = "logs/KeltoPM";
// The masked copies are made in a folder of this name (and a random part) in the archive folder.
constexpr std::string_view kStagingPrefix = ".masking-";

// The texts that stand for the secret in the files: its value and its form inside a JSON string,
// the longer first so that neither leaves a part of the other.
std::vector<std::string> SecretForms(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret)};
  // The replace handler turns invalid UTF-8 into a replacement character instead of throwing, so
  // dump never fails here.
  const auto quoted = nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Stripping the surrounding quotes leaves the escaped body, e.g. a"b gives a\"b, which differs
  // and so goes first; for abc the two match and only one form is kept.
  auto escaped = quoted.substr(1, quoted.size() - 2);
  if (escaped != forms.front()) forms.insert(forms.begin(), std::move(escaped));
  return forms;
}

// Copies the file with every form of the secret replaced by kSecretMask, reading it in chunks: a
// form that spans two chunks is kept back until the next one completes it.
bool CopyMasked(const fs::path& from, const fs::path& to, const std::vector<std::string>& forms) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  // Sets how many trailing bytes are held back between chunks.
  std::size_t longest = 0;
  for (const auto& form : forms) longest = std::max(longest, form.size());
  std::string buffer;
  std::vector<char> chunk(kMaskingChunkBytes);
  bool end = false;
  while (!end) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return false;
    // A short read ends the loop; a file whose size is an exact multiple of the chunk takes one
    // more empty read.
    end = got < chunk.size();
    buffer.append(chunk.data(), got);
    std::size_t at = 0;
    while (true) {
      std::size_t found = std::string::npos;
      std::size_t length = 0;
      for (const auto& form : forms) {
        const auto position = buffer.find(form, at);
        // npos is the largest size_t, so any hit beats it; on a tie the earlier form wins, which
        // is why the longer escaped form is listed first.
        if (position < found) {
          found = position;
          length = form.size();
        }
      }
      if (found == std::string::npos) break;
      out.write(buffer.data() + at, static_cast<std::streamsize>(found - at));
      out.write(kSecretMask.data(), static_cast<std::streamsize>(kSecretMask.size()));
      at = found + length;
    }
    // What might begin a form that the next chunk completes stays in the buffer.
    const std::size_t kept = end ? 0 : std::min(buffer.size() - at, longest - 1);
    const std::size_t written = buffer.size() - kept;
    out.write(buffer.data() + at, static_cast<std::streamsize>(written - at));
    // Only the held-back tail stays, so the buffer is at most one chunk plus longest - 1 bytes.
    buffer.erase(0, written);
  }
  out.flush();
  // The result reflects the stream state after flush, so a failed write shows up here.
  return static_cast<bool>(out);
}

// Zips the masked copies of the files, made in a staging folder that is removed afterwards.
bool ZipMaskedCopies(const fs::path& archive, const std::vector<fs::path>& files, std::string_view secret,
                     std::string& error) {
  // The staging folder sits in the archive folder, so the masked copies never land in the SDK
  // folder that is deleted afterwards.
  const auto staging = ArchiveFolder() / (std::string(kStagingPrefix) + ziputils::UniquePath(""));
  std::error_code folderError;
  if (!platform::CreateFolder(staging, folderError)) {
    error = folderError.message();
    return false;
  }
  const auto forms = SecretForms(secret);
  std::vector<fs::path> copies;
  for (const auto& file : files) {
    // Copies keep their file names, so the archive entries carry the original names.
    const auto copy = staging / file.filename();
    if (CopyMasked(file, copy, forms)) {
      copies.push_back(copy);
    } else {
      // Never the unmasked file in its place.
      HALVO_LOG_ERROR("Failed to copy KeltoPM debug file [{}] for the archive; it is left out", file.string());
    }
  }
  // Only the copies that were masked go into the archive, so a failed copy shrinks it rather than
  // failing it.
  const bool zipped = ziputils::ZipPath(archive, copies, error);
  // A failure to remove the staging folder is ignored; the result is the zip's.
  fs::remove_all(staging, folderError);
  return zipped;
}

}  // namespace

fs::path SdkFolder() { return platform::MapWindowsPath(kDataRoot) / kSdkFolder; }
fs::path ArchiveFolder() { return platform::MapWindowsPath(kDataRoot) / kArchiveFolder; }

std::string TimeText() {
  // A time point would be formatted in local time; the text says UTC.
  const std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  // Colons become dots so the text can be used in file names, e.g. 12:30:05 turns into 12.30.05.
  auto text = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", utc);
  for (auto& c : text) {
    if (c == ':') c = '.';
  }
  return text;
}

void CreateDebugMarker() {
  try {
    const auto folder = SdkFolder();
    std::error_code error;
    // If the status query fails, exists is false and creation is attempted anyway.
    if (!fs::exists(fs::status(folder, error))) {
      fs::create_directories(folder, error);
      if (error) {
        HALVO_LOG_ERROR("Failed to create KeltoPM debug directory [{}]. Reason: {}", folder.string(), error.message());
        return;
      }
    }
    const auto marker = folder / kMarkerName;
    // Only the file's existence matters; it is left empty.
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
    // Removing the marker also prunes the archive folder to kArchivesKept files matching
    // kArchivePattern.
    fileutils::KeepNewestFiles(ArchiveFolder(), std::string(kArchivePattern), kArchivesKept);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("KeltoPMOpswatSdkDebugMgr(): {}", e.what());
  }
}

void CleanUpDebugFiles() {
  try {
    RemoveDebugMarker();
    // Keeping zero newest files deletes every debug file in the SDK folder.
    fileutils::KeepNewestFiles(SdkFolder(), std::string(kDebugFilePattern), 0);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("KeltoPMOpswatSdkDebugMgr(): {}", e.what());
  }
}

bool EnsureArchiveFolder() {
  const auto folder = ArchiveFolder();
  std::error_code error;
  // create_directory makes only the last level, so this fails when the data root's parent folders
  // are missing.
  if (fs::is_directory(folder, error)) return true;
  fs::create_directory(folder, error);
  if (error) {
    HALVO_LOG_ERROR("Couldn't create folder {} because {}", folder.string(), error.message());
    return false;
  }
  return true;
}

void SaveDebugFiles(const std::string& timeText, std::string_view phaseName, std::string_view resultName,
                    std::string_view secret) {
  try {
    // The marker goes before the files are listed.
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
      // Pruning is per phase and result stem and happens before the new archive is added.
      fileutils::KeepNewestFiles(ArchiveFolder(), fmt::format("{}.*.zip", stem), kArchivesKept);
      std::string error;
      // An empty secret zips the original files directly, with no masking.
      const bool zipped = secret.empty() ? ziputils::ZipPath(ArchiveFolder() / fileName, files, error)
                                         : ZipMaskedCopies(ArchiveFolder() / fileName, files, secret, error);
      if (!zipped) {
        HALVO_LOG_ERROR("Failed to zip KeltoPM debug logs. '{}'", error);
      }
    }
    // Runs whether or not zipping succeeded or any files existed, so debug files never outlive a
    // save; an exception earlier skips it.
    CleanUpDebugFiles();
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("OpswatSdkDebugMgr(): {}", e.what());
  }
}

}  // namespace halvo::OpswatSdkDebugMgr
