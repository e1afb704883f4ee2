/*
 * Works out where the engine's library, data files and installer folder lie below the program data
 * root, and keeps each location for the rest of the process. Every accessor goes through Get,
 * which takes the single mutex of the shared cache and computes a slot only while it is empty. The
 * returned references therefore stay valid until testing::ResetCache clears the slots. A path
 * built on another path fetches that one before taking the lock. Choosing the vmod database
 * reports a missing data component once the choice has been worked out.
 */
#include "patchers/opswat/opswat_paths.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "cli/halvo_paths.h"
#include "common/monitoring/distress_monitor.h"
#include "common/logger/logger.h"
#include "common/settings/settings.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// One process-wide store per path, filled on first use. Behind a mutex instead of
// function-local statics so that tests can forget them.
struct PathCache {
  // Guards every slot below and is held while a slot is computed. It is not recursive, so a
  // computation must not call another accessor.
  std::mutex mutex;
  std::optional<std::string> libraryFolder;
  std::optional<std::string> sdkLibrary;
  std::optional<std::string> data;
  std::optional<std::string> checksum;
  std::optional<std::string> patchDatabase;
  std::optional<std::string> vmod;
  std::optional<std::string> patches;
};

PathCache& PathsCache() {
  static PathCache cache;
  return cache;
}

template <typename Compute>
const std::string& Get(std::optional<std::string>& slot, Compute&& compute) {
  std::lock_guard lock(PathsCache().mutex);
  if (!slot) slot = compute();
  return *slot;
}

// An error from status, such as denied access, yields an unknown status, so the path counts as
// absent and nothing is thrown.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

std::string Join(const std::string& base, std::string_view relative) {
  return (fs::path(base) / fs::path(relative)).string();
}

// The fixed folders are absolute below the data root; the separators of this system are kept.
std::string ContentFolder(const HalvoPaths& paths, std::string_view leaf) {
  // Example: with data root /srv/halvo and leaf "lib" the result is
  // /srv/halvo/components/app-patching-ops/content/lib.
  return fs::absolute(fs::path(paths.ProgramDataPath()) / opswat_paths::kContentFolder / leaf).lexically_normal().string();
}

}  // namespace

namespace opswat_paths {

// Example: path /a/c/x with folder /a/c gives relative "x" and true. The folder itself gives "."
// and false, and /a/d gives "../d" and false. Paths on different roots give an empty relative path
// and false.
bool IsInsideFolder(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  const auto resolvedPath = fs::weakly_canonical(fs::absolute(path), error);
  if (error) return false;
  const auto resolvedFolder = fs::weakly_canonical(fs::absolute(folder), error);
  if (error) return false;
  const auto relative = resolvedPath.lexically_relative(resolvedFolder);
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

namespace testing {
void ResetCache() {
  auto& cache = PathsCache();
  std::lock_guard lock(cache.mutex);
  cache.libraryFolder.reset();
  cache.sdkLibrary.reset();
  cache.data.reset();
  cache.checksum.reset();
  cache.patchDatabase.reset();
  cache.vmod.reset();
  cache.patches.reset();
}
}  // namespace testing
}  // namespace opswat_paths

// The setting is read once, here; afterwards only this copy is consulted.
OpswatPaths::OpswatPaths(std::shared_ptr<HalvoPaths> programPaths, const std::shared_ptr<ISettings>& settings)
    : programPaths_(std::move(programPaths)), prioritizeVmod_(settings->PrioritizeVmod()) {}

const std::string& OpswatPaths::SdkFolderPath() const {
  return Get(PathsCache().libraryFolder, [&] { return ContentFolder(*programPaths_, opswat_paths::kLibraryFolder); });
}

const std::string& OpswatPaths::SdkLibraryPath() const {
  // The folder is fetched before Get takes the lock, because calling SdkFolderPath inside the
  // lambda would lock the same mutex twice.
  const auto& folder = SdkFolderPath();
  return Get(PathsCache().sdkLibrary, [&] { return Join(folder, opswat_paths::kSdkLibraryName); });
}

const std::string& OpswatPaths::DataPath() const {
  return Get(PathsCache().data, [&] { return ContentFolder(*programPaths_, opswat_paths::kDataFolder); });
}

const std::string& OpswatPaths::PatchChecksumPath() const {
  const auto& data = DataPath();
  return Get(PathsCache().checksum, [&] { return Join(data, opswat_paths::kPatchChecksumName); });
}

const std::string& OpswatPaths::PatchDatabasePath() const {
  const auto& data = DataPath();
  return Get(PathsCache().patchDatabase, [&] { return Join(data, opswat_paths::kPatchDatabaseName); });
}

const std::string& OpswatPaths::VmodDatabasePath() const {
  const auto& data = DataPath();
  bool missing = false;
  // The flag is set only by the call that fills the slot, so the distress is raised at most once
  // per process or per ResetCache. The prioritizeVmod_ of whichever object computes first decides
  // for every object.
  const auto& chosen = Get(PathsCache().vmod, [&] {
    const auto vmod = Join(data, opswat_paths::kVmodDatabaseName);
    const auto v2mod = Join(data, opswat_paths::kV2modDatabaseName);
    const bool hasVmod = Exists(vmod);
    const bool hasV2mod = Exists(v2mod);
    if (hasVmod && hasV2mod) return prioritizeVmod_ ? vmod : v2mod;
    if (hasV2mod) return v2mod;
    missing = !hasVmod;
    return vmod;
  });
  // Raised outside the lock: the distress monitor logs.
  if (missing) {
    CaptureDistress(kDistressError, opswat_paths::kDataComponentMissingCode,
                    opswat_paths::kDataComponentMissingMessage);
  }
  return chosen;
}

const std::string& OpswatPaths::PatchesPath() const {
  // Unlike ContentFolder, this joins the raw data root with a forward slash and neither makes it
  // absolute nor normalises it.
  return Get(PathsCache().patches, [&] {
    return Join(fs::path(programPaths_->ProgramDataPath()).string(),
                std::string(opswat_paths::kContentFolder) + "/" + std::string(opswat_paths::kPatchesFolder));
  });
}

}  // namespace halvo
