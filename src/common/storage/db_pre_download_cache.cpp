/*
 * Keeps installers downloaded ahead of time as files in a cache folder, listed in the SQLite table
 * TPP_CACHE by file name, SHA-256 and patch id. MakeDBPreDownloadCache creates the folder, removes
 * copies left under working names, and opens the database. Open runs an integrity check, sets a
 * damaged file aside and starts a new one, creates the table when it is absent, and writes
 * installers still stored as blobs out to files. Adds and reads copy under a working name and
 * rename only a complete copy. A named lock spans the steps that place or remove a file-and-row
 * pair, so concurrent runs do not interleave them.
 */
#include "common/storage/db_pre_download_cache.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <system_error>
#include <vector>

#include "common/data/patch_records.h"
#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/utility/db_utils.h"
#include "common/utility/fileutils.h"
#include "common/utility/sha256_validator.h"
#include "common/utility/work_names.h"
#include "platform/file_modes.h"
#include "platform/named_lock.h"

namespace halvo {

namespace {

using patch_types::kApproved;

// Hex digests may differ only in letter case, and only ASCII A to Z are folded. For example,
// "AB12" equals "ab12", while strings of different lengths fail at once.
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Logged for a row whose file name would address a file outside the cache folder.
constexpr const char* kNotABareFileName =
    "Pre-download cache DB row does not hold a bare file name; the row is skipped. Filename: {}";

// A row names a file inside the cache folder only: no folder part, no "." or "..", no NUL.
bool IsBareFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Logged when a file to copy into or out of the cache is not there.
constexpr const char* kPatchFileMissing = "Patch file doesn't exist. File: {}.";

// Logged when a row's file is missing or does not have the row's digest; the row and the file go.
constexpr const char* kBadEntry =
    "Pre-download cache file is missing or does not match its SHA-256; the entry is removed and the installer will "
    "be downloaded again. Filename: {}, SHA-256: {}, Patch ID: {}";

// Logged when an add meets the lock still held after a wait for it ran out earlier in the run.
constexpr const char* kNotWaitingAgain =
    "The pre-download cache lock is still held by another run, which kept it past a wait of {} ms earlier in this "
    "run; going on without waiting for it again";

// Holds the cache's named lock while one run places a file and writes its row, or removes a bad
// pair, so that two runs never interleave those steps. Without the lock (it cannot be made, or
// its holder keeps it) the steps run unguarded, as they would with one run. Once a wait has run
// out, later ones only take a free lock: a stopped holder would cost every add the whole wait.
class CacheLock {
 public:
  explicit CacheLock(CacheLockWait& wait) {
    auto lock = platform::NamedLock::Create(db_pre_download_cache::kCacheLockName);
    if (!lock) {
      HALVO_LOG_WARN("Failed to create the pre-download cache lock: errno {}", lock.error());
      return;
    }
    // wait refers to the cache's own lockWait_, so a timeout in one add makes every later lock of
    // that cache try only once.
    if (wait.ranOut) {
      if (lock->TryLock()) {
        lock_.emplace(std::move(*lock));
      } else {
        HALVO_LOG_WARN(kNotWaitingAgain, wait.limit.count());
      }
      return;
    }
    const auto outcome = lock->LockFor(wait.limit);
    if (outcome != platform::LockWait::Acquired) {
      HALVO_LOG_WARN("Timed out waiting for the pre-download cache lock");
      // Only a timeout sets ranOut; any other failed outcome leaves later locks waiting the full
      // limit again.
      if (outcome == platform::LockWait::TimedOut) wait.ranOut = true;
      return;
    }
    lock_.emplace(std::move(*lock));
  }

 private:
  std::optional<platform::NamedLock> lock_;
};

// A statement failure that means the file is not a sound database (as opposed to a busy or
// missing one).
bool IsDamage(const std::exception& error) {
  const auto* sqlite = dynamic_cast<const soci::sqlite3_soci_error*>(&error);
  if (sqlite == nullptr) return false;
  // The low byte of an SQLite extended result code is its primary code, so an extended corruption
  // code also counts as SQLITE_CORRUPT.
  const int primary = sqlite->result() & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// Appends to the file name's text rather than replacing an extension. For example, "cache.db" with
// "-wal" becomes "cache.db-wal".
std::filesystem::path WithSuffix(std::filesystem::path path, std::string_view suffix) {
  path += suffix;
  return path;
}

std::uint32_t AffectedRows(soci::statement& statement) {
  const long long rows = statement.get_affected_rows();
  // A negative count, which means the number of rows is unknown, is reported as zero.
  return rows > 0 ? static_cast<std::uint32_t>(rows) : 0u;
}

}  // namespace

namespace db_pre_download_cache {

bool CreatePatchesFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An existing folder returns true without any creation attempt.
  if (std::filesystem::is_directory(folder, ec)) return true;
  const bool created = platform::CreateFolders(folder, ec);
  if (ec || !created) {
    HALVO_LOG_ERROR("Failed to created patches folder. Path: {}. Error: [{}]", folder.string(), ec.message());
    return false;
  }
  HALVO_LOG_INFO("Successfully created patches folder. Path: {}", folder.string());
  return true;
}

// Index 0 gives the path with kDamagedSuffix appended, and index 2 adds ".2" after that suffix.
std::filesystem::path DamagedPath(const std::filesystem::path& databasePath, int index) {
  auto path = WithSuffix(databasePath, kDamagedSuffix);
  if (index > 0) path += fmt::format(".{}", index);
  return path;
}

// Tries up to kMaxDamagedNames names in order. For each one it moves any journals, then the
// database. When a move fails, the journals already moved are put back, and the next name is tried
// only if the failure was file_exists. Any other error is returned at once. When every name is
// taken, the last attempt's error is returned.
SetAside SetDamagedAside(const std::filesystem::path& databasePath) {
  const auto taken = std::make_error_code(std::errc::file_exists);
  SetAside result;
  for (int index = 0; index < kMaxDamagedNames; ++index) {
    result = {DamagedPath(databasePath, index), {}};
    // The journals first: one left at the path would be played into the fresh database.
    std::vector<std::string_view> moved;
    for (const auto suffix : kJournalSuffixes) {
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::symlink_status(WithSuffix(databasePath, suffix), ec))) continue;
      result.error = fileutils::MoveToNewName(WithSuffix(databasePath, suffix), WithSuffix(result.path, suffix));
      if (result.error) break;
      moved.push_back(suffix);
    }
    if (!result.error) result.error = fileutils::MoveToNewName(databasePath, result.path);
    if (!result.error) return result;
    // The rollback ignores its own errors: the first failure is what is reported.
    for (const auto suffix : moved) {
      fileutils::MoveToNewName(WithSuffix(result.path, suffix), WithSuffix(databasePath, suffix));
    }
    if (result.error != taken) return result;
  }
  return result;
}

// The source must be a regular file; the copy goes to a new file only.
bool CopyPatchFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(source, ec)) {
    HALVO_LOG_ERROR(kPatchFileMissing, source.string());
    return false;
  }
  // An existing destination makes the copy fail.
  ec = fileutils::CopyToNewFile(source, destination);
  if (ec) {
    HALVO_LOG_ERROR("Failed to copy file to pre-download cache folder. File: {}. Error: [{}]", source.string(),
                    ec.message());
    return false;
  }
  return true;
}

bool RemovePatchFile(const std::filesystem::path& path) {
  std::error_code ec;
  // A path that is absent or not a regular file counts as removed, so a removal can be repeated.
  if (!std::filesystem::is_regular_file(path, ec)) return true;
  if (fileutils::RemoveWithRetries(path)) return true;
  HALVO_LOG_ERROR("Failed to remove patch file. File: {}.", path.string());
  return false;
}

// The cache is returned even when the folder or database could not be made. It then stays closed
// and every operation returns false.
std::unique_ptr<IPreDownloadCache> MakeDBPreDownloadCache(const std::wstring& databasePath,
                                                          const std::wstring& cacheFolder) {
  const auto folder = db_utils::WidePath(cacheFolder);
  auto cache = std::make_unique<DBPreDownloadCache>(folder);
  if (CreatePatchesFolder(folder)) {
    // Copies that a killed run left under working names are never a cached installer.
    work_names::RemoveLeftovers(folder);
    cache->Open(db_utils::WidePath(databasePath));
  }
  return cache;
}

}  // namespace db_pre_download_cache

using db_pre_download_cache::CopyPatchFile;
using db_pre_download_cache::RemovePatchFile;

DBPreDownloadCache::DBPreDownloadCache(std::filesystem::path cacheFolder, std::chrono::milliseconds lockWait)
    : session_(std::make_unique<soci::session>()), cacheFolder_(std::move(cacheFolder)), lockWait_{lockWait} {}

DBPreDownloadCache::~DBPreDownloadCache() { Close(); }

// Opened only when the integrity check answers exactly "ok"; any other verdict counts as damage.
// An exception counts as damage only for corrupt or not-a-database codes; anything else, such as a
// busy file, is Failed. In both failing cases the session is closed and errors from closing are
// ignored.
DBPreDownloadCache::Connection DBPreDownloadCache::Connect(const std::filesystem::path& databasePath,
                                                          std::string& error) {
  bool damaged = false;
  try {
    db_utils::OpenSqlite(*session_, databasePath);
    // Runs at the same time share the cache: one waits for another's write instead of failing.
    db_utils::SetBusyTimeout(*session_);
    std::string verdict;
    *session_ << std::string(db_pre_download_cache::kIntegrityCheck), soci::into(verdict);
    if (verdict == "ok") return Connection::Opened;
    error = verdict;
    damaged = true;
  } catch (const std::exception& e) {
    error = e.what();
    damaged = IsDamage(e);
  }
  try {
    session_->close();
  } catch (const std::exception&) {
  }
  return damaged ? Connection::Damaged : Connection::Failed;
}

DBPreDownloadCache::Connection DBPreDownloadCache::Replace(const std::filesystem::path& databasePath,
                                                          std::string& error) {
  // Held across the recheck, the move and the reconnect, so two runs never both move the same file
  // aside.
  CacheLock lock(lockWait_);
  // Another run may have replaced it since this run looked.
  if (const auto again = Connect(databasePath, error); again != Connection::Damaged) return again;
  // A failure to set it aside is a failure to open: the run goes on without the cache.
  const auto aside = db_pre_download_cache::SetDamagedAside(databasePath);
  if (aside.error) {
    error = fmt::format("{}; moving it to [{}] failed: {}", error, aside.path.string(), aside.error.message());
    return Connection::Failed;
  }
  HALVO_LOG_ERROR("Pre-download cache DB [{}] is damaged ([{}]); it was moved to [{}] and a new one is created",
                  databasePath.string(), error, aside.path.string());
  return Connect(databasePath, error);
}

bool DBPreDownloadCache::HasTable() {
  long long count = 0;
  *session_ << "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'TPP_CACHE'", soci::into(count);
  return count != 0;
}

bool DBPreDownloadCache::Open(const std::filesystem::path& databasePath) {
  if (open_) return true;
  std::string error;
  auto connection = Connect(databasePath, error);
  // Only damage leads to replacement; a plain failure leaves the file untouched and the cache
  // closed.
  if (connection == Connection::Damaged) connection = Replace(databasePath, error);
  bool hasTable = false;
  if (connection == Connection::Opened) {
    try {
      hasTable = HasTable();
    } catch (const std::exception& e) {
      error = e.what();
      connection = Connection::Failed;
      session_->close();
    }
  }
  if (connection != Connection::Opened) {
    HALVO_LOG_ERROR("Failed to open SQLite DB [{}]. Error: [{}]", databasePath.string(), error);
    return false;
  }
  // Set before table creation and migration because Close returns at once while open_ is false;
  // their failure paths rely on Close to drop the connection.
  open_ = true;
  // A new file, or an empty one (an empty file is an empty database).
  if (!hasTable && !CreateTables()) {
    HALVO_LOG_ERROR("Failed to create pre-download cache DB");
    Close();
    return false;
  }
  if (!Migrate()) {
    HALVO_LOG_ERROR("Failed to migrate pre-download cache DB");
    Close();
    return false;
  }
  HALVO_LOG_INFO("Successfully opened pre-download cache DB");
  return true;
}

bool DBPreDownloadCache::Close() {
  if (!open_) return true;
  try {
    session_->close();
    open_ = false;
    HALVO_LOG_INFO("Successfully closed pre-download cache DB");
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to close pre-download cache DB. Error [{}]", e.what());
    return false;
  }
}

bool DBPreDownloadCache::CreateTables() {
  try {
    *session_ << "PRAGMA foreign_keys = ON";
    *session_ << "PRAGMA optimize";
    *session_ << "CREATE TABLE TPP_CACHE (filename text, sha256 text, patch_id text, timestamp text)";
    HALVO_LOG_INFO("Successfully created pre-download cache DB");
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Error while creating pre-download cache DB tables: {}", e.what());
    return false;
  }
}

bool DBPreDownloadCache::Migrate() {
  try {
    int hasBlob = 0;
    *session_ << "SELECT 1 FROM pragma_table_info('TPP_CACHE') WHERE name = 'file_blob' LIMIT 1", soci::into(hasBlob);
    if (hasBlob == 0) {
      HALVO_LOG_INFO("Pre-download cache DB migration is not needed");
      return true;
    }
    // The names are gathered and the rowset is closed before the per-row queries reuse the same
    // session.
    std::vector<std::string> names;
    {
      soci::rowset<soci::row> rows = (session_->prepare << "SELECT filename FROM TPP_CACHE");
      for (const auto& row : rows) {
        names.push_back(row.get_indicator(0) == soci::i_null ? std::string() : row.get<std::string>(0));
      }
    }
    for (const auto& name : names) {
      if (name.empty()) {
        HALVO_LOG_ERROR("Failed to read filename from pre-download cache DB during migration. File will be skipped.");
        continue;
      }
      if (!IsBareFileName(name)) {
        HALVO_LOG_ERROR(kNotABareFileName, name);
        continue;
      }
      std::string bytes;
      soci::indicator indicator = soci::i_ok;
      *session_ << "SELECT file_blob FROM TPP_CACHE WHERE filename = :filename", soci::use(name, "filename"),
          soci::into(bytes, indicator);
      if (indicator == soci::i_null || bytes.empty()) {
        HALVO_LOG_ERROR(
            "Failed to read blob from pre-download cache DB during migration. File will be skipped. Filename: {}",
            name);
        continue;
      }
      // An installer cut short must not stay under its name as if it were the cached one.
      if (const auto written = fileutils::WriteWholeFile(cacheFolder_ / name, bytes); !written) {
        if (written.error().kind == fileutils::FileWriteFailure::Kind::kWrite) {
          HALVO_LOG_ERROR(
              "Failed to write output file for writing during migration. File will be skipped. Filename: {}", name);
        } else {
          HALVO_LOG_ERROR(
              "Failed to open output file for writing during migration. File will be skipped. Filename: {}", name);
        }
        continue;
      }
      HALVO_LOG_INFO("Successfully migrated file from pre-download cache DB. Filename: {}", name);
    }
    *session_ << "ALTER TABLE TPP_CACHE DROP COLUMN file_blob";
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Error while migrating pre-download cache DB. Error: [{}]", e.what());
    return false;
  }
}

// Counts rows with this name under a different patch id. RemoveFiles uses it to keep a file that
// is shared between patches.
bool DBPreDownloadCache::NamedByAnotherPatch(const std::string& fileName, const std::string& patchId) {
  long long count = 0;
  *session_ << "SELECT COUNT(*) FROM TPP_CACHE WHERE filename = :filename AND patch_id <> :patch_id",
      soci::use(fileName, "filename"), soci::use(patchId, "patch_id"), soci::into(count);
  return count != 0;
}

// A row with the same patch and the same digest does not count. For example, re-adding installer X
// for patch P is not blocked by an existing X/P row, but an X/Q row or a row with another digest
// for P is.
bool DBPreDownloadCache::NamedByAnotherEntry(const std::string& fileName, const std::string& sha256,
                                             const std::string& patchId) {
  long long count = 0;
  *session_ << "SELECT COUNT(*) FROM TPP_CACHE WHERE filename = :filename AND (patch_id <> :patch_id OR sha256 <> "
               ":sha256)",
      soci::use(fileName, "filename"), soci::use(patchId, "patch_id"), soci::use(sha256, "sha256"), soci::into(count);
  return count != 0;
}

// The copy to a working name happens before the lock, so a long copy does not hold it. The
// conflict check, the rename and the insert then run under the lock.
bool DBPreDownloadCache::AddFile(const std::string& sha256, const std::string& patchId,
                                 const std::filesystem::path& file) {
  if (!open_) return false;
  const std::string fileName = file.filename().string();
  const auto logFailure = [&](std::string_view reason) {
    HALVO_LOG_ERROR("Failed to add file to pre-download cache DB. Filename: {}, SHA-256: {}, Patch ID: {}. Error: [{}]",
                    file.string(), sha256, patchId, reason);
  };
  if (!IsBareFileName(fileName)) {
    logFailure("not a bare file name");
    return false;
  }
  // The file appears under its own name only complete, and its row only after that: a run
  // killed in between leaves a working copy (removed by a later run) or a file without a row.
  const auto working = cacheFolder_ / work_names::MakeWorkName();
  const auto destination = cacheFolder_ / fileName;
  if (!CopyPatchFile(file, working)) {
    RemovePatchFile(working);
    return false;
  }
  bool placed = false;
  CacheLock lock(lockWait_);
  try {
    // A file of that name kept for another patch or another digest stays as it is; only this
    // add fails.
    std::error_code ec;
    // The conflict query runs only when something already sits at the name, so rows that name a
    // missing file do not block. When only rows of this same installer name it, the rename below
    // replaces that file with the new copy.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec)) &&
        NamedByAnotherEntry(fileName, sha256, patchId)) {
      logFailure("the file name is already cached for another patch");
      RemovePatchFile(working);
      return false;
    }
    std::filesystem::rename(working, destination, ec);
    if (ec) {
      logFailure(ec.message());
      RemovePatchFile(working);
      return false;
    }
    // Tells the catch block that the destination now holds this add's copy.
    placed = true;
    // A run at the same time may have stored the same installer already: one row is enough.
    *session_ << "INSERT INTO TPP_CACHE (filename, sha256, patch_id, timestamp) SELECT :filename, :sha256, "
                 ":patch_id, datetime('now') WHERE NOT EXISTS (SELECT 1 FROM TPP_CACHE WHERE filename = :filename "
                 "AND sha256 = :sha256 AND patch_id = :patch_id)",
        soci::use(fileName, "filename"), soci::use(sha256, "sha256"), soci::use(patchId, "patch_id");
    HALVO_LOG_INFO("Successfully added file to pre-download cache DB. Filename: {}, SHA-256: {}, Patch ID: {}",
                   file.string(), sha256, patchId);
    return true;
  } catch (const std::exception& e) {
    logFailure(e.what());
    // Only what this add made goes: the placed file stays when a row of the same installer names it.
    try {
      if (placed && !NamedByAnyEntry(fileName)) RemovePatchFile(destination);
    } catch (const std::exception&) {
    }
    RemovePatchFile(working);
    return false;
  }
}

bool DBPreDownloadCache::NamedByAnyEntry(const std::string& fileName) {
  long long count = 0;
  *session_ << "SELECT COUNT(*) FROM TPP_CACHE WHERE filename = :filename", soci::use(fileName, "filename"),
      soci::into(count);
  return count != 0;
}

// A NULL filename comes back as an empty string, which IsBareFileName rejects, so ContainsIntact
// removes such a row.
std::vector<std::string> DBPreDownloadCache::EntryFileNames(const std::string& sha256, const std::string& patchId) {
  std::vector<std::string> names;
  soci::rowset<soci::row> rows =
      (session_->prepare << "SELECT filename FROM TPP_CACHE WHERE sha256 = :sha256 AND patch_id = :patch_id",
       soci::use(sha256, "sha256"), soci::use(patchId, "patch_id"));
  for (const auto& row : rows) {
    names.push_back(row.get_indicator(0) == soci::i_null ? std::string() : row.get<std::string>(0));
  }
  return names;
}

// symlink_status does not follow links, so a link at the name is not a regular file and fails. The
// whole file is hashed on each call.
bool DBPreDownloadCache::HasDigest(const std::string& fileName, const std::string& sha256) const {
  const auto path = cacheFolder_ / fileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return false;
  return EqualsIgnoringAsciiCase(sha256_validator::FileSha256(path), sha256);
}

// Deletes only the exact row. The file goes only when no row names it any more, and a name that is
// not bare touches nothing on disk. Database errors propagate to the caller's catch.
void DBPreDownloadCache::RemoveBadEntry(const std::string& fileName, const std::string& sha256,
                                        const std::string& patchId) {
  CacheLock lock(lockWait_);
  // Another run may have put a good copy in place since the check.
  if (IsBareFileName(fileName) && HasDigest(fileName, sha256)) return;
  HALVO_LOG_WARN(kBadEntry, fileName, sha256, patchId);
  *session_ << "DELETE FROM TPP_CACHE WHERE filename = :filename AND sha256 = :sha256 AND patch_id = :patch_id",
      soci::use(fileName, "filename"), soci::use(sha256, "sha256"), soci::use(patchId, "patch_id");
  if (IsBareFileName(fileName) && !NamedByAnyEntry(fileName)) RemovePatchFile(cacheFolder_ / fileName);
}

// Unlike Contains, this reads and hashes the files. It returns true at the first row whose file is
// present with its digest, and removes each failing row it passes.
bool DBPreDownloadCache::ContainsIntact(const std::string& sha256, const std::string& patchId) {
  if (!open_) return false;
  try {
    for (const auto& name : EntryFileNames(sha256, patchId)) {
      if (IsBareFileName(name) && HasDigest(name, sha256)) return true;
      RemoveBadEntry(name, sha256, patchId);
    }
    return false;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to check for file in pre-download cache DB. Error: [{}]", e.what());
    return false;
  }
}

bool DBPreDownloadCache::GetFile(const std::string& sha256, const std::string& patchId,
                                 const std::string& destinationFolder, std::string& outPath) {
  if (!open_) return false;
  std::filesystem::path working;
  try {
    std::string fileName;
    soci::indicator indicator = soci::i_ok;
    *session_ << "SELECT filename FROM TPP_CACHE WHERE sha256 = :sha256 AND patch_id = :patch_id",
        soci::use(sha256, "sha256"), soci::use(patchId, "patch_id"), soci::into(fileName, indicator);
    if (indicator == soci::i_null || fileName.empty()) {
      HALVO_LOG_ERROR("Failed to read file from pre-download cache DB. SHA-256: {}, Patch ID: {}", sha256, patchId);
      return false;
    }
    if (!IsBareFileName(fileName)) {
      HALVO_LOG_ERROR(kNotABareFileName, fileName);
      return false;
    }
    const auto source = cacheFolder_ / fileName;
    std::error_code ec;
    // A missing file also removes its row, so later checks stop offering this entry.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(source, ec))) {
      HALVO_LOG_ERROR(kPatchFileMissing, source.string());
      RemoveBadEntry(fileName, sha256, patchId);
      return false;
    }
    // The copy is checked under a working name and takes the installer's name only when good,
    // replacing what a killed run may have left there.
    const auto destination = std::filesystem::path(destinationFolder) / fileName;
    // The working copy sits in the destination folder itself, so the final rename stays within one
    // folder.
    working = std::filesystem::path(destinationFolder) / work_names::MakeWorkName();
    if (!CopyPatchFile(source, working)) {
      RemovePatchFile(working);
      return false;
    }
    // The copy is hashed, not the cache file, so a change made to the source during the copy is
    // also caught.
    const std::string actual = sha256_validator::FileSha256(working);
    if (!EqualsIgnoringAsciiCase(actual, sha256)) {
      HALVO_LOG_ERROR(
          "Failed to validate file SHA-256. File: {}, Expected SHA-256: {}, Actual SHA-256: {}, Patch ID: {}",
          destination.string(), sha256, actual, patchId);
      RemovePatchFile(working);
      RemoveBadEntry(fileName, sha256, patchId);
      return false;
    }
    std::filesystem::rename(working, destination, ec);
    if (ec) {
      HALVO_LOG_ERROR("Failed to copy file to pre-download cache folder. File: {}. Error: [{}]", source.string(),
                      ec.message());
      RemovePatchFile(working);
      return false;
    }
    outPath = destination.string();
    HALVO_LOG_INFO("Successfully read file from pre-download cache DB. Filename: {}, SHA-256: {}, Patch ID: {}",
                   fileName, sha256, patchId);
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to read file from pre-download cache DB. SHA-256: {}, Patch ID: {}. Error: [{}]", sha256,
                    patchId, e.what());
    // A copy whose digest could not be checked is not left for an installer to pick up.
    if (!working.empty()) RemovePatchFile(working);
    return false;
  }
}

// Files go first and rows afterwards, and deleted counts rows, not files. For example, two rows of
// patch P naming a file that patch Q also lists keep that file but still give deleted = 2.
bool DBPreDownloadCache::RemoveFiles(const std::string& patchId, std::uint32_t& deleted) {
  if (!open_) return false;
  try {
    std::vector<std::string> names;
    {
      soci::rowset<soci::row> rows =
          (session_->prepare << "SELECT filename FROM TPP_CACHE WHERE patch_id = :patch_id", soci::use(patchId, "patch_id"));
      for (const auto& row : rows) {
        names.push_back(row.get_indicator(0) == soci::i_null ? std::string() : row.get<std::string>(0));
      }
    }
    for (const auto& name : names) {
      if (name.empty()) {
        HALVO_LOG_ERROR("Failed to read filename from pre-download cache DB while removing patch. Patch ID: {}",
                        patchId);
        continue;
      }
      if (!IsBareFileName(name)) {
        HALVO_LOG_ERROR(kNotABareFileName, name);
        continue;
      }
      // A file that another patch's row also names belongs to that patch as well.
      if (NamedByAnotherPatch(name, patchId)) continue;
      RemovePatchFile(cacheFolder_ / name);
    }
    soci::statement remove = (session_->prepare << "DELETE FROM TPP_CACHE WHERE patch_id = :patch_id",
                              soci::use(patchId, "patch_id"));
    // execute(true) runs the delete at once, so the affected-row count read next belongs to this
    // statement.
    remove.execute(true);
    deleted = AffectedRows(remove);
    if (deleted > 0) {
      HALVO_LOG_INFO("Successfully removed files from pre-download cache DB. Patch ID: {}. Deleted files: {}", patchId,
                     deleted);
    } else {
      HALVO_LOG_INFO("No file found in pre-download cache DB to remove. Patch ID: {}", patchId);
    }
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to remove file to pre-download cache DB. Patch ID: {}. Error: [{}]", patchId, e.what());
    return false;
  }
}

// Looks at rows only, not at whether the file exists or matches its digest.
bool DBPreDownloadCache::Contains(const std::string& sha256, const std::string& patchId) {
  if (!open_) return false;
  try {
    long long count = 0;
    *session_ << "SELECT COUNT(*) FROM TPP_CACHE WHERE sha256 = :sha256 AND patch_id = :patch_id",
        soci::use(sha256, "sha256"), soci::use(patchId, "patch_id"), soci::into(count);
    return count != 0;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to check for file in pre-download cache DB. Error: [{}]", e.what());
    return false;
  }
}

bool DBPreDownloadCache::Clear(std::uint32_t& deleted) {
  if (!open_) return false;
  try {
    soci::statement remove = (session_->prepare << "DELETE FROM TPP_CACHE");
    remove.execute(true);
    // deleted counts table rows removed, independent of how many files the folder held.
    deleted = AffectedRows(remove);
    fileutils::KeepNewestFiles(cacheFolder_, "", 0);
    HALVO_LOG_INFO("Deleted all files from pre-download cache DB. Deleted files: {}", deleted);
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to delete all files from pre-download cache DB. Error: [{}]", e.what());
    return false;
  }
}

// A cached patch id is kept only when entries list it with status kApproved; an unlisted id or any
// other status is removed. A patch with several rows appears several times, and repeat passes
// remove nothing and add 0. deleted is added to, not reset. A failing RemoveFiles is skipped and
// does not stop the loop.
bool DBPreDownloadCache::DeleteOldAndRejected(const std::vector<PatchReportEntry>& entries, std::uint32_t& deleted) {
  if (!open_) return false;
  try {
    std::vector<std::string> patchIds;
    {
      soci::rowset<soci::row> rows = (session_->prepare << "SELECT patch_id FROM TPP_CACHE");
      for (const auto& row : rows) patchIds.push_back(row.get<std::string>("patch_id"));
    }
    for (const auto& patchId : patchIds) {
      const PatchReportEntry* found = nullptr;
      for (const auto& entry : entries) {
        if (entry.GetPatchId() == patchId) {
          found = &entry;
          break;
        }
      }
      if (found != nullptr && found->GetStatus() == kApproved) continue;
      std::uint32_t removed = 0;
      if (RemoveFiles(patchId, removed)) deleted += removed;
    }
    HALVO_LOG_INFO("Deleted old and rejected files from pre-download cache DB. Deleted files: {}", deleted);
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to delete old and rejected files from pre-download cache DB. Error: [{}]", e.what());
    return false;
  }
}

bool DBPreDownloadCache::Vacuum() {
  if (!open_) return false;
  try {
    *session_ << "VACUUM";
    HALVO_LOG_INFO("Successfully vacuumed pre-download cache DB");
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to vacuum pre-download cache DB. Error: [{}]", e.what());
    return false;
  }
}

}  // namespace halvo
