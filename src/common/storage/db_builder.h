#pragma once
// Brings the patching database to the schema of its embedded change-log script and
// imports the software policy and the OS patching configuration into it, each with
// the hash that the parameters storage checks when it reads them back.
#include <memory>
#include <optional>
#include <string>

namespace soci {
class session;
}

namespace halvo {

class IDBBuilder {
 public:
  virtual ~IDBBuilder() = default;
  // True when the database file exists and carries every change set of the script.
  virtual bool CreateDatabase() = 0;
  // Reads the file and stores its text; false when the file is missing, unreadable or
  // empty, or when storing fails.
  virtual bool ImportPolicyFromFile(const std::string& path, const std::string& divisionUid) = 0;
  // Replaces the stored policy and its hash in one transaction; false on a database error.
  virtual bool StorePolicy(const std::string& text, const std::string& divisionUid) = 0;
  virtual bool ImportOsPatchingConfigFromFile(const std::string& path, const std::string& divisionUid) = 0;
  virtual bool StoreOsPatchingConfig(const std::string& text, const std::string& divisionUid) = 0;
};

class DBBuilder : public IDBBuilder {
 public:
  explicit DBBuilder(std::wstring path);
  ~DBBuilder() override;

  bool CreateDatabase() override;
  bool ImportPolicyFromFile(const std::string& path, const std::string& divisionUid) override;
  bool StorePolicy(const std::string& text, const std::string& divisionUid) override;
  bool ImportOsPatchingConfigFromFile(const std::string& path, const std::string& divisionUid) override;
  bool StoreOsPatchingConfig(const std::string& text, const std::string& divisionUid) override;

 private:
  bool ApplySchema();
  // Stores the text with its hash (the digest of the text followed by the division id).
  bool StoreDocument(const std::string& text, const std::string& hash, const char* deleteSql, const char* insertSql);
  void CloseSession() noexcept;

  std::wstring path_;
  std::unique_ptr<soci::session> session_;
};

// The policy text that this process has just imported from a file, with the hash stored beside
// it and the division id that hash was made with. The parameters storage reads that row back in
// the same run: finding this very text and hash there, it knows the hash holds without digesting
// the text a second time.
struct ImportedPolicy {
  std::string text;
  std::string hash;
  std::string divisionUid;
};

namespace db_builder {
std::unique_ptr<IDBBuilder> MakeDBBuilder(const std::wstring& path);
// The policy the last successful ImportPolicyFromFile of this process stored, handed over once.
std::optional<ImportedPolicy> TakeImportedPolicy();
}  // namespace db_builder

}  // namespace halvo
