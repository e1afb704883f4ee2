#pragma once
// IPreDownloadCache over a SQLite database and the cache folder.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/storage/pre_download_cache.h"

namespace soci {
class session;
}

namespace halvo {

class DBPreDownloadCache : public IPreDownloadCache {
 public:
  explicit DBPreDownloadCache(std::filesystem::path cacheFolder);
  ~DBPreDownloadCache() override;

  bool AddFile(const std::string& sha256, const std::string& patchId, const std::filesystem::path& file) override;
  bool GetFile(const std::string& sha256, const std::string& patchId, const std::string& destinationFolder,
               std::string& outPath) override;
  bool RemoveFiles(const std::string& patchId, std::uint32_t& deleted) override;
  bool Contains(const std::string& sha256, const std::string& patchId) override;
  bool ContainsIntact(const std::string& sha256, const std::string& patchId) override;
  bool Clear(std::uint32_t& deleted) override;
  bool DeleteOldAndRejected(const std::vector<PatchReportEntry>& entries, std::uint32_t& deleted) override;
  bool Vacuum() override;

  bool Open(const std::filesystem::path& databasePath);
  bool IsOpen() const { return open_; }

 private:
  bool Close();
  bool CreateTables();
  bool Migrate();
  bool NamedByAnotherPatch(const std::string& fileName, const std::string& patchId);
  bool NamedByAnotherEntry(const std::string& fileName, const std::string& sha256, const std::string& patchId);
  bool NamedByAnyEntry(const std::string& fileName);
  std::vector<std::string> EntryFileNames(const std::string& sha256, const std::string& patchId);
  bool HasDigest(const std::string& fileName, const std::string& sha256) const;
  // Removes the row and, when no other row names it, its file; logs the bad pair.
  void RemoveBadEntry(const std::string& fileName, const std::string& sha256, const std::string& patchId);

  bool open_ = false;
  std::unique_ptr<soci::session> session_;
  std::filesystem::path cacheFolder_;
};

namespace db_pre_download_cache {

// The machine-wide lock under which a run places a cached file and writes its row, and the
// longest wait for it (a holder copies nothing while holding it).
inline constexpr std::string_view kCacheLockName = "Global\\halvo-pre-download-cache";
inline constexpr std::chrono::milliseconds kCacheLockWait{60'000};

std::unique_ptr<IPreDownloadCache> MakeDBPreDownloadCache(const std::wstring& databasePath,
                                                          const std::wstring& cacheFolder);

bool CreatePatchesFolder(const std::filesystem::path& folder);
bool CopyPatchFile(const std::filesystem::path& source, const std::filesystem::path& destination);
bool RemovePatchFile(const std::filesystem::path& path);

}  // namespace db_pre_download_cache

}  // namespace halvo
