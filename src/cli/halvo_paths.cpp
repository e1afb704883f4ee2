/*
 * Builds every file and folder path the program uses as wide strings joined with '/', starting
 * from a data root taken from the program's own location, and creates the folders that the
 * database, result files and log need. Wide text is treated as UTF-32 and passed to
 * std::filesystem as UTF-8 bytes. Both conversions replace anything they cannot encode with U+FFFD
 * instead of throwing. The constructor fills in every path before it creates any folder, and
 * throws std::filesystem::filesystem_error when a folder cannot be made.
 */
#include "cli/halvo_paths.h"

#include <filesystem>
#include <iterator>

#include <utf8.h>

#include "platform/file_modes.h"
#include "platform/windows_drive.h"

namespace halvo {
namespace {

// These names are relative to the data root; the constructor only creates the parent folders of
// the patching database, the scan result and the log file.
constexpr std::wstring_view kPatchingDb = L"storage/keltormm_halvo_patching.db3";
constexpr std::wstring_view kPreDownloadCacheDb = L"storage/pre-download-cache.db3";
constexpr std::wstring_view kPreDownloadCacheFolder = L"pre-download_cache/3pp";
constexpr std::wstring_view kLogFile = L"logs/Halvo/kelto_halvo.log";
constexpr std::wstring_view kApplyOutput = L"jsonoutput/Halvo-apply-output.json";
constexpr std::wstring_view kDownloadOutput = L"jsonoutput/Halvo-download-output.json";
constexpr std::wstring_view kListOutput = L"jsonoutput/Halvo-list-output.json";
constexpr std::wstring_view kOsApplyOutput = L"jsonoutput/Halvo-os-apply-output.json";
constexpr std::wstring_view kOsScanOutput = L"jsonoutput/Halvo-os-scan-output.json";
constexpr std::wstring_view kScanOutput = L"jsonoutput/Halvo-scan-output.json";
constexpr std::wstring_view kUpgradeOutput = L"jsonoutput/Halvo-upgrade-output.json";
// Unlike the others this name is narrow; the constructor widens it char by char, which leaves its
// ASCII text unchanged.
constexpr std::string_view kFailedPatchIds = "jsonoutput/Halvo-failed-patch-ids.json";
constexpr std::wstring_view kPolicyConfig = L"policy/policyagent.config.softwarePatchManagement.json";
// This is the only separator FolderOf and JoinPath look for; a backslash stays an ordinary
// character.
constexpr wchar_t kSeparator = L'/';

// File names are UTF-8 bytes here; wide text is UTF-32.
std::filesystem::path ToFileSystemPath(std::wstring_view text) {
  std::string narrow;
  for (const wchar_t unit : text) {
    auto codePoint = static_cast<std::uint32_t>(unit);
    // utf8::append throws on a surrogate or on a value above 0x10FFFF, so such a unit is written
    // as U+FFFD instead.
    if (codePoint > 0x10FFFFu || (codePoint >= 0xD800u && codePoint <= 0xDFFFu)) codePoint = 0xFFFDu;
    utf8::append(codePoint, std::back_inserter(narrow));
  }
  return std::filesystem::path(narrow);
}

std::wstring FromFileSystemPath(const std::filesystem::path& path) {
  std::string valid;
  const auto narrow = path.string();
  // utf8::utf8to32 throws on malformed bytes, so replace_invalid first turns each bad sequence
  // into U+FFFD.
  utf8::replace_invalid(narrow.begin(), narrow.end(), std::back_inserter(valid));
  std::wstring wide;
  utf8::utf8to32(valid.begin(), valid.end(), std::back_inserter(wide));
  return wide;
}

// Returns everything before the last '/': "a/b/c.db3" gives "a/b", "/c.db3" gives "/", and "c.db3"
// gives an empty string.
std::wstring FolderOf(std::wstring_view path) {
  const auto pos = path.rfind(kSeparator);
  if (pos == std::wstring_view::npos) return {};
  if (pos == 0) return std::wstring(1, kSeparator);
  return std::wstring(path.substr(0, pos));
}

void EnsureFolder(std::wstring_view path) {
  const auto folder = ToFileSystemPath(FolderOf(path));
  // A bare file name lies in the current folder, which needs no creating.
  if (folder.empty()) return;
  // status() throws for anything other than "not found"; so does create_directories.
  if (std::filesystem::exists(std::filesystem::status(folder))) return;
  std::error_code error;
  if (!platform::CreateFolders(folder, error)) {
    throw std::filesystem::filesystem_error("cannot create folder", folder, error);
  }
}

}  // namespace

namespace halvo_paths {

std::wstring FixedDataRoot() { return FromFileSystemPath(platform::MapWindowsPath(L"C:\\ProgramData\\KeltoRMMAgent")); }

std::wstring DataRootFor(std::wstring_view programPath, std::wstring_view fixedRoot) {
  auto folder = FolderOf(programPath);
  // Example: with fixedRoot R, a program at R/bin/halvo has the folder R/bin, which begins with R,
  // so the root is R; a program at /opt/halvo/halvo keeps /opt/halvo.
  if (folder.size() >= fixedRoot.size() && folder.compare(0, fixedRoot.size(), fixedRoot) == 0) {
    return std::wstring(fixedRoot);
  }
  return folder;
}

std::wstring JoinPath(std::wstring_view base, std::wstring_view relative) {
  std::wstring result(base);
  // Adds '/' only when neither side has one at the join: ("a", "b"), ("a/", "b") and ("a", "/b")
  // all give "a/b".
  if (!base.empty() && base.back() != kSeparator && !relative.starts_with(kSeparator)) result += kSeparator;
  result += relative;
  return result;
}

}  // namespace halvo_paths

HalvoPaths::HalvoPaths(std::wstring programPath, std::wstring_view agentLocationSetting, std::wstring programDataRoot)
    : agentInstallLocation_(
          FromFileSystemPath(platform::LocalFolderFromSetting(ToFileSystemPath(agentLocationSetting).string()))),
      dataRoot_(halvo_paths::DataRootFor(programPath, halvo_paths::FixedDataRoot())),
      programDataRoot_(std::move(programDataRoot)) {
  using halvo_paths::JoinPath;
  patchingDbPath_ = JoinPath(dataRoot_, kPatchingDb);
  preDownloadCacheDbPath_ = JoinPath(dataRoot_, kPreDownloadCacheDb);
  preDownloadCacheFolder_ = JoinPath(dataRoot_, kPreDownloadCacheFolder);
  logFilePath_ = JoinPath(dataRoot_, kLogFile);
  applyOutputPath_ = JoinPath(dataRoot_, kApplyOutput);
  downloadOutputPath_ = JoinPath(dataRoot_, kDownloadOutput);
  listOutputPath_ = JoinPath(dataRoot_, kListOutput);
  osApplyOutputPath_ = JoinPath(dataRoot_, kOsApplyOutput);
  osScanOutputPath_ = JoinPath(dataRoot_, kOsScanOutput);
  scanOutputPath_ = JoinPath(dataRoot_, kScanOutput);
  upgradeOutputPath_ = JoinPath(dataRoot_, kUpgradeOutput);
  failedPatchIdsPath_ = JoinPath(dataRoot_, std::wstring(kFailedPatchIds.begin(), kFailedPatchIds.end()));
  // The policy file lies below the agent data folder the caller passes in, not below the data root
  // derived from the program's location.
  policyConfigPath_ = JoinPath(programDataRoot_, kPolicyConfig);

  // These three calls create the storage folder, the jsonoutput folder shared by every result file
  // and the failed-ids file, and logs/Halvo.
  EnsureFolder(patchingDbPath_);
  EnsureFolder(scanOutputPath_);
  EnsureFolder(logFilePath_);
}

}  // namespace halvo
