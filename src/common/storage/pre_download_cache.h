#pragma once
// Installers fetched ahead of installation: a folder of files plus a database that
// records, for every cached file, the patch it belongs to and the SHA-256 it must have.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvo {

struct PatchReportEntry;

class IPreDownloadCache {
 public:
  virtual ~IPreDownloadCache() = default;
  // Copies the file into the cache folder under its own name (complete or not at all), then
  // records it for the patch. Fails without touching anything when a file of that name is
  // already cached for another patch or digest; a failed add removes only what it made.
  virtual bool AddFile(const std::string& sha256, const std::string& patchId, const std::filesystem::path& file) = 0;
  // Copies the cached file into the destination folder and checks its SHA-256; the out
  // path is set only on success. A cached file that is missing or fails the check loses its
  // row and the file.
  virtual bool GetFile(const std::string& sha256, const std::string& patchId, const std::string& destinationFolder,
                       std::string& outPath) = 0;
  // Removes every row of the patch and the files they name; deleted counts the rows.
  virtual bool RemoveFiles(const std::string& patchId, std::uint32_t& deleted) = 0;
  // Whether a row of the patch holds this digest; the file is not looked at.
  virtual bool Contains(const std::string& sha256, const std::string& patchId) = 0;
  // Whether a row of the patch with this digest names a cached file that has this digest (the
  // file is digested). Rows of this digest whose file is missing or differs are removed with
  // their file, each logged, so that the installer is fetched again.
  virtual bool ContainsIntact(const std::string& sha256, const std::string& patchId) = 0;
  virtual bool Clear(std::uint32_t& deleted) = 0;
  // Removes the patches that the scan no longer reports, or reports as not approved;
  // adds the removed rows to deleted.
  virtual bool DeleteOldAndRejected(const std::vector<PatchReportEntry>& entries, std::uint32_t& deleted) = 0;
  virtual bool Vacuum() = 0;
};

}  // namespace halvo
