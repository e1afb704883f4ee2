/*
 * Lays out the catalog engine's archive, working and inspection paths below a data root, and
 * creates the owner-only working folder once that layout is known.
 */
#include "patchers/catalog/catalog_paths.h"

#include "cli/halvo_paths.h"
#include "common/logger/logger.h"
#include "common/utility/string_utils.h"

namespace halvo::catalog {
namespace {

std::wstring Join(std::wstring_view base, std::wstring_view part) { return halvo_paths::JoinPath(base, part); }

}  // namespace

// Delegates to the data-root constructor first, so the working folder already exists before
// halvoPaths_ is stored.
Paths::Paths(std::shared_ptr<HalvoPaths> halvoPaths) : Paths(halvoPaths->ProgramDataPath()) {
  halvoPaths_ = std::move(halvoPaths);
}

// With data root R, the working folder is R/components/app-patching-catalog/content/patches, and
// the URL answer lies in that folder's jsonoutput subfolder.
Paths::Paths(const std::wstring& dataRoot) {
  const auto catalogRoot = Join(dataRoot, kCatalogFolder);
  manifestArchivePath_ = Join(Join(catalogRoot, kManifestArchiveFolder), kManifestArchiveName);
  scriptArchivePath_ = Join(Join(catalogRoot, kScriptArchiveFolder), kScriptArchiveName);
  patchesDirectory_ = Join(catalogRoot, kPatchesFolder);
  urlOutputPath_ = Join(Join(patchesDirectory_, kUrlOutputFolder), kUrlOutputName);
  inspectionDirectory_ = Join(patchesDirectory_, kInspectionFolder);
  CreateWorkingFolder();
}

void EnsurePrivateFolder(const std::filesystem::path& folder) {
  if (!std::filesystem::exists(folder)) {
    HALVO_LOG_DEBUG("Creating patch download directory for Catalog: {}", folder.string());
    std::filesystem::create_directories(folder);
  }
  // Runs for an existing folder too, replacing whatever access it had.
  std::filesystem::permissions(folder, kWorkingFolderPermissions, std::filesystem::perm_options::replace);
}

void Paths::CreateWorkingFolder() const {
  try {
    EnsurePrivateFolder(std::filesystem::path(patchesDirectory_));
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to create patch download directory for Catalog: {}", e.what());
  }
}

}  // namespace halvo::catalog
