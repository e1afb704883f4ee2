/*
 * Creates the patching SQLite database from the changelog schema and stores policy and
 * OS-patching-config documents in it, each with a hash from sha256_validator. Every store reopens
 * session_, replaces the table's rows in one transaction and closes again, so no connection stays
 * open between calls. File imports digest the text while reading it and then store it. A
 * successful policy import also puts the document in a process-wide slot, which TakeImportedPolicy
 * hands out once.
 */
#include "common/storage/db_builder.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>

#include "common/logger/logger.h"
#include "common/storage/patching_db_changelog.h"
#include "common/utility/db_migrator.h"
#include "common/utility/db_utils.h"
#include "common/utility/fileutils.h"
#include "common/utility/sha256_validator.h"

namespace halvo {

// The session starts with no backend; OpenSqlite attaches one before any use.
DBBuilder::DBBuilder(std::wstring path) : path_(std::move(path)), session_(std::make_unique<soci::session>()) {}

DBBuilder::~DBBuilder() { CloseSession(); }

// A session that was never opened has no backend and is skipped. Any exception from close is
// swallowed, because this runs from the destructor and from catch handlers.
void DBBuilder::CloseSession() noexcept {
  try {
    if (session_->get_backend() != nullptr) session_->close();
  } catch (...) {
  }
}

// The first session opens the path, and the file's existence is checked after that open. The
// schema is then applied through session_, and first stays open until session_ is closed again.
bool DBBuilder::CreateDatabase() {
  const auto path = db_utils::WidePath(path_);
  soci::session first;
  db_utils::OpenSqlite(first, path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    HALVO_LOG_ERROR("Failed to create DB");
    first.close();
    return false;
  }
  CloseSession();
  db_utils::OpenSqlite(*session_, path);
  const bool result = ApplySchema();
  CloseSession();
  first.close();
  return result;
}

// Non-standard exceptions are not caught here and pass to the caller; soci and std errors are
// logged and give false.
bool DBBuilder::ApplySchema() {
  try {
    db_utils::ConfigureSession(*session_);
    db_migrator::ChangelogMigrator migrator;
    std::istringstream script{std::string(db_builder::kPatchingDbChangelog)};
    migrator.Parse(script);
    migrator.Migrate(*session_);
    return true;
  } catch (const soci::soci_error& e) {
    HALVO_LOG_ERROR("Failed to create SQLite DB [{}], category: [{}] error: [{}]", db_utils::WidePath(path_).string(),
                    static_cast<int>(e.get_error_category()), e.what());
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to create SQLite DB [{}], error: [{}]", db_utils::WidePath(path_).string(), e.what());
  }
  return false;
}

namespace {

constexpr const char* kDeletePolicySql = "DELETE FROM third_party_policy";
constexpr const char* kInsertPolicySql =
    "INSERT INTO third_party_policy (policy_json, policy_hash) values(:json_text, :json_hash)";
constexpr const char* kDeleteOsConfigSql = "DELETE FROM os_patching_config";
constexpr const char* kInsertOsConfigSql =
    "INSERT INTO os_patching_config (os_patching_config_json, os_patching_config_hash) values(:json_text, :json_hash)";

std::optional<ImportedPolicy>& ImportedPolicySlot() {
  static std::optional<ImportedPolicy> imported;
  return imported;
}

}  // namespace

// SQLite errors from soci are logged and give false. Any other exception closes the session and is
// rethrown, so callers must be ready for it.
bool DBBuilder::StoreDocument(const std::string& text, const std::string& hash, const char* deleteSql,
                              const char* insertSql) {
  try {
    CloseSession();
    db_utils::OpenSqlite(*session_, db_utils::WidePath(path_));
    // The agent may hold the file locked; wait for it, and replace the old row in one
    // transaction so that a failure never leaves the database without a document.
    db_utils::SetBusyTimeout(*session_);
    {
      // If anything throws before commit, the transaction's destructor rolls back, and the old row
      // stays in place.
      soci::transaction transaction(*session_);
      *session_ << deleteSql;
      *session_ << insertSql, soci::use(text, "json_text"), soci::use(hash, "json_hash");
      transaction.commit();
    }
    session_->close();
    return true;
  } catch (const soci::sqlite3_soci_error& e) {
    HALVO_LOG_ERROR("Failed to open SQLite DB [{}], category: [{}] error: [{}]", db_utils::WidePath(path_).string(),
                    static_cast<int>(e.get_error_category()), e.get_error_message());
    CloseSession();
    return false;
  } catch (...) {
    CloseSession();
    throw;
  }
}

// The digest is made outside the storing's error handling: a digest failure leaves the
// operation as it is.
bool DBBuilder::StorePolicy(const std::string& text, const std::string& divisionUid) {
  // The hash is computed first, outside StoreDocument, so an exception from it reaches the caller
  // before the database is opened.
  return StoreDocument(text, sha256_validator::StringSha256(text, divisionUid), kDeletePolicySql, kInsertPolicySql);
}

bool DBBuilder::StoreOsPatchingConfig(const std::string& text, const std::string& divisionUid) {
  return StoreDocument(text, sha256_validator::StringSha256(text, divisionUid), kDeleteOsConfigSql,
                       kInsertOsConfigSql);
}

namespace {

struct DocumentFile {
  std::string text;
  std::string hash;  // of the text followed by the division id
};

// The document's text and hash, or nothing after a logged reason; the stored document is then
// kept. The text is digested part by part while the rest of it is still being read.
std::optional<DocumentFile> ReadDocumentFile(const std::string& path, const std::string& divisionUid) {
  // Created on the first part, so a file that produces no parts leaves it empty. The empty-text
  // check below returns before the digest is used.
  std::optional<sha256_validator::Sha256Digest> digest;
  std::exception_ptr digestFailure;
  // Called for each part while the file is read. After the first failure it skips the rest and
  // keeps the exception, so the read can finish before it is rethrown.
  const fileutils::TextPartConsumer digestPart = [&](std::string_view part) {
    if (digestFailure) return;
    try {
      if (!digest) digest.emplace();
      digest->Update(part.data(), part.size());
    } catch (...) {
      digestFailure = std::current_exception();
    }
  };
  // Files larger than kMaxReadFileSize fail the read, and the reason is logged below.
  auto text = fileutils::TryReadRegularFile(path, fileutils::kMaxReadFileSize, digestPart);
  if (!text) {
    HALVO_LOG_ERROR("Failed to read file <{}>, {}", path, fileutils::DescribeFailure(text.error()));
    return std::nullopt;
  }
  if (text->empty()) {
    HALVO_LOG_ERROR("The file <{}> is empty; nothing was imported", path);
    return std::nullopt;
  }
  // A digest failure leaves the import as it is, once the file has been read.
  if (digestFailure) std::rethrow_exception(digestFailure);
  // The division id is digested after the text, so the same text under two divisions gets two
  // different hashes.
  digest->Update(divisionUid.data(), divisionUid.size());
  return DocumentFile{std::move(*text), digest->HexDigest()};
}

}  // namespace

// The earlier imported policy is dropped first, so a read failure, a store failure or a thrown
// digest error leaves the slot empty. The slot is filled only after the store succeeds.
bool DBBuilder::ImportPolicyFromFile(const std::string& path, const std::string& divisionUid) {
  (void)db_builder::TakeImportedPolicy();
  auto document = ReadDocumentFile(path, divisionUid);
  if (!document) return false;
  if (!StoreDocument(document->text, document->hash, kDeletePolicySql, kInsertPolicySql)) return false;
  ImportedPolicySlot() = ImportedPolicy{std::move(document->text), std::move(document->hash), divisionUid};
  return true;
}

// Unlike a policy import, this leaves nothing in the imported-policy slot.
bool DBBuilder::ImportOsPatchingConfigFromFile(const std::string& path, const std::string& divisionUid) {
  const auto document = ReadDocumentFile(path, divisionUid);
  if (!document) return false;
  return StoreDocument(document->text, document->hash, kDeleteOsConfigSql, kInsertOsConfigSql);
}

namespace db_builder {
std::unique_ptr<IDBBuilder> MakeDBBuilder(const std::wstring& path) { return std::make_unique<DBBuilder>(path); }

// Swapping with an empty optional hands out the stored policy and empties the slot, so a second
// call returns nullopt until the next successful import.
std::optional<ImportedPolicy> TakeImportedPolicy() {
  std::optional<ImportedPolicy> taken;
  taken.swap(ImportedPolicySlot());
  return taken;
}
}  // namespace db_builder

}  // namespace halvo
