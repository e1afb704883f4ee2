#pragma once
// Where the OPSWAT engine's files lie: the SDK library, its data folder with the offline
// databases, and the folder installers are placed in before they run. Every value is worked
// out once per process and shared by all objects of the class.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace halvo {

class HalvoPaths;
class ISettings;

namespace opswat_paths {
inline constexpr std::string_view kContentFolder = "components/app-patching-ops/content";
inline constexpr std::string_view kLibraryFolder = "lib";
inline constexpr std::string_view kDataFolder = "data";
inline constexpr std::string_view kPatchesFolder = "patches";
inline constexpr std::string_view kSdkLibraryName = "libwaapi.dll";
inline constexpr std::string_view kPatchChecksumName = "ap_checksum.dat";
inline constexpr std::string_view kPatchDatabaseName = "patch.dat";
inline constexpr std::string_view kVmodDatabaseName = "vmod.dat";
inline constexpr std::string_view kV2modDatabaseName = "v2mod-vuln-oft.dat";
inline constexpr std::string_view kDataComponentMissingCode = "KELTOPM_DATA_COMPONENT_MISSING";
inline constexpr std::string_view kDataComponentMissingMessage = "kelto_pm data component is missing!";

// True when path, once resolved (symbolic links and "..", as far as they exist), lies inside
// folder. The engine deletes files only when this holds for one of its own folders.
bool IsInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

namespace testing {
// Forgets the values worked out so far (they are otherwise kept for the whole process).
void ResetCache();
}  // namespace testing
}  // namespace opswat_paths

class OpswatPaths {
 public:
  OpswatPaths(std::shared_ptr<HalvoPaths> programPaths, const std::shared_ptr<ISettings>& settings);

  const std::string& SdkLibraryPath() const;
  const std::string& SdkFolderPath() const;
  const std::string& DataPath() const;
  const std::string& PatchChecksumPath() const;
  const std::string& PatchDatabasePath() const;
  // vmod.dat or v2mod-vuln-oft.dat, whichever the SDK is to load (chosen on first call).
  const std::string& VmodDatabasePath() const;
  const std::string& PatchesPath() const;

 private:
  std::shared_ptr<HalvoPaths> programPaths_;
  bool prioritizeVmod_ = false;
};

}  // namespace halvo
