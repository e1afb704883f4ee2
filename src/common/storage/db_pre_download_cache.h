#pragma once
// IPreDownloadCache over a SQLite database and the cache folder.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/storage/pre_download_cache.h"

namespace soci {
class session;
}

namespace halvo {

namespace db_pre_download_cache {

// The machine-wide lock under which a run places a cached file and writes its row, and the
// longest wait for it (a holder copies nothing while holding it).
inline constexpr std::string_view kCacheLockName = "Global\\halvo-pre-download-cache";
inline constexpr std::chrono::milliseconds kCacheLockWait{60'000};
// The check a database must pass when the cache opens it; at most one fault is listed.
inline constexpr std::string_view kIntegrityCheck = "PRAGMA quick_check(1)";
// A damaged database is set aside under the first free name of its path with this suffix, then
// with the suffix and ".1", ".2", ... (kMaxDamagedNames names in all; see DamagedPath), its
// journal files beside it. An existing file or folder is never replaced: with every name taken
// the database is not set aside and the cache is not opened.
inline constexpr std::string_view kDamagedSuffix = ".damaged";
inline constexpr int kMaxDamagedNames = 100;
inline constexpr std::string_view kJournalSuffixes[] = {"-journal", "-wal", "-shm"};

}  // namespace db_pre_download_cache

// How this cache waits for the machine-wide cache lock: once a wait has run out (a holder that
// stopped or hangs), the rest of the run does not wait for it again.
struct CacheLockWait {
  std::chrono::milliseconds limit;
  bool ranOut = false;
};

class DBPreDownloadCache : public IPreDownloadCache {
 public:
  explicit DBPreDownloadCache(std::filesystem::path cacheFolder,
                              std::chrono::milliseconds lockWait = db_pre_download_cache::kCacheLockWait);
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

  // Opens the database, or creates it. One that is not a database or fails its integrity check
  // is set aside (see db_pre_download_cache::SetDamagedAside) and a fresh one takes its place;
  // one that cannot be set aside is not opened.
  bool Open(const std::filesystem::path& databasePath);
  bool IsOpen() const { return open_; }

 private:
  enum class Connection { Opened, Damaged, Failed };
  // Opens the session and checks the database; the error text is set unless Opened.
  Connection Connect(const std::filesystem::path& databasePath, std::string& error);
  // Under the cache lock: moves the damaged database aside, unless another run has already
  // replaced it, and opens the database then at the path.
  Connection Replace(const std::filesystem::path& databasePath, std::string& error);
  bool HasTable();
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
  CacheLockWait lockWait_;
};

namespace db_pre_download_cache {

// The index-th name for a damaged database: index 0 the path with kDamagedSuffix, index n the
// same with "." and n.
std::filesystem::path DamagedPath(const std::filesystem::path& databasePath, int index = 0);

// Where a damaged database went: the name it now has, or the name it could not be moved to and
// the system's reason.
struct SetAside {
  std::filesystem::path path;
  std::error_code error;
};
// Moves the database and its journals to the first free damaged name (see kDamagedSuffix); each
// move is to a new name only, so nothing is replaced even by a name made meanwhile. A failure
// leaves the database at its path, its journals put back.
SetAside SetDamagedAside(const std::filesystem::path& databasePath);

std::unique_ptr<IPreDownloadCache> MakeDBPreDownloadCache(const std::wstring& databasePath,
                                                          const std::wstring& cacheFolder);

bool CreatePatchesFolder(const std::filesystem::path& folder);
bool CopyPatchFile(const std::filesystem::path& source, const std::filesystem::path& destination);
bool RemovePatchFile(const std::filesystem::path& path);

}  // namespace db_pre_download_cache

}  // namespace halvo
