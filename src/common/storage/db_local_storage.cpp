/*
 * Reads the patching database that another process writes: the policy and OS patching
 * configuration with their hashes, the cache node list, proxy settings and the apply-now and
 * self-service patch filters. It also keeps the set of patches waiting for a reboot. Open must
 * succeed before anything else works. Each query first checks open_ and returns its empty or
 * failure value when closed, and catches database errors, logging them and returning nullopt,
 * false or an unexpected error string. Open never creates the file, so a missing database leaves
 * the storage closed; the destructor closes the session through Close.
 */
#include "common/storage/db_local_storage.h"

#include <fmt/format.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "common/logger/logger.h"
#include "common/utility/db_utils.h"

namespace halvo {

namespace {
// Returned as the unexpected value by ReadPatchesFilter when it is called before a successful
// Open.
constexpr const char* kNotOpen = "Local storage is not open";
}  // namespace

DBLocalStorage::DBLocalStorage(std::wstring path)
    : path_(std::move(path)), db_session_(std::make_unique<soci::session>()) {}

DBLocalStorage::~DBLocalStorage() { Close(); }

// Returns open_, so a missing file or any exception leaves the result false and a later call can
// try again.
bool DBLocalStorage::Open() {
  if (open_) return true;
  const auto path = db_utils::WidePath(path_);
  try {
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as missing rather than
    // throw.
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status)) {
      db_utils::OpenSqlite(*db_session_, path);
      // The agent writes the same file; wait for its locks rather than fail at once.
      db_utils::SetBusyTimeout(*db_session_);
      open_ = true;
      return true;
    }
    // Reached only when the file is absent: nothing is created here and the storage stays closed.
    HALVO_LOG_ERROR("Db not created");
  } catch (const soci::soci_error& e) {
    HALVO_LOG_ERROR("Failed to open SQLite DB [{}], category: [{}] error: [{}]", path.string(),
                    static_cast<int>(e.get_error_category()), e.what());
    // A backend exists only when the connection was made, for example when SetBusyTimeout threw
    // after OpenSqlite; closing it keeps a half-opened session from lingering.
    if (db_session_->get_backend() != nullptr) db_session_->close();
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to open SQLite DB [{}], error: [{}]", path.string(), e.what());
    if (db_session_->get_backend() != nullptr) db_session_->close();
  }
  return open_;
}

// When close throws, open_ stays true, so the session still counts as open and a later Close can
// retry.
bool DBLocalStorage::Close() {
  if (!open_) return true;
  try {
    db_session_->close();
    open_ = false;
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed on db_session_.close(), error message [{}]", e.what());
    return false;
  }
}

// Table and column are pasted into the SQL text, so callers pass only the fixed names below. No
// indicator is bound, so a NULL value makes soci throw, and that is reported as nullopt.
std::optional<std::string> DBLocalStorage::ReadColumn(const std::string& table, const std::string& column) {
  if (!open_) return std::nullopt;
  try {
    std::string value;
    *db_session_ << "SELECT " + column + " FROM " + table, soci::into(value);
    return value;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Error while reading hash from DB table: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> DBLocalStorage::ReadPolicyColumn(const std::string& column) {
  return ReadColumn("third_party_policy", column);
}

std::optional<std::string> DBLocalStorage::ReadOsPatchingConfigColumn(const std::string& column) {
  return ReadColumn("os_patching_config", column);
}

std::optional<std::string> DBLocalStorage::GetPolicyJson() { return ReadPolicyColumn("policy_json"); }
std::optional<std::string> DBLocalStorage::GetPolicyHash() { return ReadPolicyColumn("policy_hash"); }

// False when closed, when the backend is not SQLite, or when prepare, either bind or the step
// fails. It is also false when the table has no row or the comparison is not exactly 1. A NULL
// stored column makes the comparison NULL, which also fails.
bool DBLocalStorage::IsStoredPolicy(std::string_view text, std::string_view hash) {
  if (!open_) return false;
  // The storage opens its session with the SQLite backend only.
  if (db_session_->get_backend() == nullptr || db_session_->get_backend_name() != "sqlite3") return false;
  // The static_cast is sound only because the backend name was checked as "sqlite3" just above.
  auto* backend = static_cast<soci::sqlite3_session_backend*>(db_session_->get_backend());
  // SQLite compares the row the two readers would give with the values bound in place: neither
  // text is copied into a second string, and the stored text's pages are walked once (reading
  // the hash alone walks them all too, as it is stored after the text).
  sqlite_api::sqlite3_stmt* statement = nullptr;
  constexpr const char* kCompare = "SELECT policy_json = ?1 AND policy_hash = ?2 FROM third_party_policy";
  if (sqlite_api::sqlite3_prepare_v2(backend->conn_, kCompare, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite_api::sqlite3_finalize(statement);
    return false;
  }
  const auto bind = [statement](int index, std::string_view value) {
    // SQLITE_STATIC tells SQLite not to copy the bytes, so both views must stay valid until the
    // finalize below; they do, as they belong to the caller for the whole call.
    return sqlite_api::sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8) ==
           SQLITE_OK;
  };
  // The && chain stops at the first failure, so a failed bind never steps the statement. Only the
  // first row is examined.
  const bool equal = bind(1, text) && bind(2, hash) && sqlite_api::sqlite3_step(statement) == SQLITE_ROW &&
                     sqlite_api::sqlite3_column_type(statement, 0) != SQLITE_NULL &&
                     sqlite_api::sqlite3_column_int(statement, 0) == 1;
  sqlite_api::sqlite3_finalize(statement);
  return equal;
}

std::optional<std::string> DBLocalStorage::GetOsPatchingConfigJson() {
  return ReadOsPatchingConfigColumn("os_patching_config_json");
}
std::optional<std::string> DBLocalStorage::GetOsPatchingConfigHash() {
  return ReadOsPatchingConfigColumn("os_patching_config_hash");
}

// A missing table or row is logged as a warning, not an error, because an absent configuration is
// expected.
std::optional<std::string> DBLocalStorage::GetCacheNodeList() {
  if (!open_) return std::nullopt;
  try {
    std::string value;
    *db_session_ << "SELECT cachenodelist FROM cache_nodes", soci::into(value);
    return value;
  } catch (const std::exception& e) {
    HALVO_LOG_WARN("Error while cachenode list from DB table: {} - may be normal if there is no config", e.what());
    return std::nullopt;
  }
}

// OR IGNORE turns a constraint conflict into a no-op, and the method still returns true in that
// case.
bool DBLocalStorage::AddPatchPendingReboot(const std::string& patchId) {
  if (!open_) return false;
  try {
    *db_session_ << "INSERT OR IGNORE INTO patch_pending_reboot (patch_uid) values(:patch_id)",
        soci::use(patchId, "patch_id");
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to add patch pending reboot. Error: [{}]", e.what());
    return false;
  }
}

bool DBLocalStorage::ClearPatchesPendingReboot() {
  if (!open_) return false;
  try {
    *db_session_ << "DELETE FROM patch_pending_reboot";
    return true;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to remove patches pending reboot. Error: [{}]", e.what());
    return false;
  }
}

// An empty table gives an empty set, while nullopt means the storage is closed or the query
// failed.
PatchIdSet DBLocalStorage::GetPatchesPendingReboot() {
  if (!open_) return std::nullopt;
  try {
    std::unordered_set<std::string> ids;
    soci::rowset<soci::row> rows = (db_session_->prepare << "SELECT * FROM patch_pending_reboot");
    for (const auto& row : rows) ids.insert(row.get<std::string>("patch_uid"));
    return ids;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to get patches pending reboot. Error: [{}]", e.what());
    return std::nullopt;
  }
}

// Both lists come from one table: selfService adds the flag filter, and the rows are ordered by
// guid descending. For example, guids "a", "c", "b" come back as "c", "b", "a".
PatchIdList DBLocalStorage::ReadPatchesFilter(bool selfService) {
  if (!open_) return tl::make_unexpected(std::string(kNotOpen));
  try {
    std::vector<std::string> ids;
    std::string guid;
    soci::statement st = (db_session_->prepare << fmt::format("select guid from run_patches_filter {} order by guid desc",
                                                                selfService ? "where selfserviceflag = 1" : ""),
                          soci::into(guid));
    st.execute();
    while (st.fetch()) ids.push_back(guid);
    return ids;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to read patches filter. Error: [{}]", e.what());
    return tl::make_unexpected(std::string(e.what()));
  }
}

PatchIdList DBLocalStorage::GetApplyNowPatchIds() {
  HALVO_LOG_DEBUG("Reading 'apply now' patches from sqlite db");
  return ReadPatchesFilter(false);
}

PatchIdList DBLocalStorage::GetSelfServicePatchIds() {
  HALVO_LOG_DEBUG("Reading 'self-service' patches from sqlite db");
  return ReadPatchesFilter(true);
}

std::optional<ProxyConfig> DBLocalStorage::GetProxyConfig() {
  if (!open_) return std::nullopt;
  try {
    long long count = 0;
    *db_session_ << "select count(*) from PROXY_CONFIG", soci::into(count);
    // Counting first makes an empty table yield nullopt rather than a config of empty fields. When
    // several rows exist, only one is read.
    if (count == 0) return std::nullopt;
    ProxyConfig config;
    *db_session_ << "select host, port, username, password from PROXY_CONFIG", soci::into(config.host),
        soci::into(config.port), soci::into(config.userName), soci::into(config.password);
    return config;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to read proxy config. Error: [{}]", e.what());
    return std::nullopt;
  }
}

namespace db_local_storage {
std::unique_ptr<ILocalStorage> MakeDBLocalStorage(const std::wstring& path) {
  return std::make_unique<DBLocalStorage>(path);
}
}  // namespace db_local_storage

}  // namespace halvo
