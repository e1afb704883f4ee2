#pragma once
// The catalog engine's fixed files and folders below the agent's data root: the two content
// archives, the working folder for script runs and installers, and the script's URL answer.
#include <filesystem>
#include <memory>
#include <string>

namespace halvo {
class HalvoPaths;
}

namespace halvo::catalog {

inline constexpr std::wstring_view kCatalogFolder = L"components/app-patching-catalog";
inline constexpr std::wstring_view kManifestArchiveFolder = L"download_manifest";
inline constexpr std::wstring_view kManifestArchiveName = L"catalog_manifest.zip";
inline constexpr std::wstring_view kScriptArchiveFolder = L"download_script";
inline constexpr std::wstring_view kScriptArchiveName = L"catalog_script.zip";
inline constexpr std::wstring_view kPatchesFolder = L"content/patches";
// The script's URL answer is written inside the working folder, which only the service account
// can read or write, so that no other account can plant or read an answer. Each script run
// writes its own copy, named by work_names::MakeWorkName with this name as its suffix.
inline constexpr std::wstring_view kUrlOutputFolder = L"jsonoutput";
inline constexpr std::wstring_view kUrlOutputName = L"catalog-url-output.json";
// Copies of the last detect run's script and definition, kept for inspection in verbose runs.
inline constexpr std::wstring_view kInspectionFolder = L"inspection";
// Owner only: the folder holds decrypted catalog content.
inline constexpr std::filesystem::perms kWorkingFolderPermissions = std::filesystem::perms::owner_all;

class Paths {
 public:
  // Creates the working folder (owner-only access); never throws.
  explicit Paths(std::shared_ptr<HalvoPaths> halvoPaths);
  // For tests and tools: the data root given directly.
  explicit Paths(const std::wstring& dataRoot);

  const std::wstring& GetManifestArchivePath() const { return manifestArchivePath_; }
  const std::wstring& GetScriptArchivePath() const { return scriptArchivePath_; }
  const std::wstring& GetPatchesDirectory() const { return patchesDirectory_; }
  const std::wstring& GetUrlOutputPath() const { return urlOutputPath_; }
  const std::wstring& GetInspectionDirectory() const { return inspectionDirectory_; }

 private:
  void CreateWorkingFolder() const;

  std::shared_ptr<HalvoPaths> halvoPaths_;
  std::wstring manifestArchivePath_;
  std::wstring scriptArchivePath_;
  std::wstring patchesDirectory_;
  std::wstring urlOutputPath_;
  std::wstring inspectionDirectory_;
};

// Creates the folder with its parents, owner-only access on the folder itself (also when it
// already existed). Throws std::filesystem::filesystem_error.
void EnsurePrivateFolder(const std::filesystem::path& folder);

}  // namespace halvo::catalog
