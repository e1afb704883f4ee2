/*
 * Declares the SQLite-backed storage. Callers Open it before any reader, and every reader returns
 * its empty or failure value while the storage is closed. The session object lives from
 * construction to destruction, while the connection inside it exists only between a successful
 * Open and Close.
 */
#pragma once
// ILocalStorage over the SQLite patching database.
#include <filesystem>
#include <memory>
#include <string>

#include "common/storage/local_storage.h"

namespace soci {
class session;
}

namespace halvo {

class DBLocalStorage : public ILocalStorage {
 public:
  explicit DBLocalStorage(std::wstring path);
  ~DBLocalStorage() override;

  bool Open() override;
  bool IsOpen() const override { return open_; }
  bool Close() override;

  std::optional<std::string> GetPolicyJson() override;
  std::optional<std::string> GetPolicyHash() override;
  // True only when the stored row carries exactly this text and this hash. The comparison runs
  // inside SQLite, so neither value is read back.
  bool IsStoredPolicy(std::string_view text, std::string_view hash) override;
  std::optional<std::string> GetCacheNodeList() override;
  std::optional<std::string> GetOsPatchingConfigJson() override;
  std::optional<std::string> GetOsPatchingConfigHash() override;

  bool AddPatchPendingReboot(const std::string& patchId) override;
  bool ClearPatchesPendingReboot() override;
  PatchIdSet GetPatchesPendingReboot() override;

  PatchIdList GetApplyNowPatchIds() override;
  PatchIdList GetSelfServicePatchIds() override;

  std::optional<ProxyConfig> GetProxyConfig() override;

 private:
  std::optional<std::string> ReadColumn(const std::string& table, const std::string& column);
  std::optional<std::string> ReadPolicyColumn(const std::string& column);
  std::optional<std::string> ReadOsPatchingConfigColumn(const std::string& column);
  PatchIdList ReadPatchesFilter(bool selfService);

  // Set only by a successful Open and cleared only by a successful Close; every query checks it
  // first.
  bool open_ = false;
  std::wstring path_;
  std::unique_ptr<soci::session> db_session_;
};

namespace db_local_storage {
std::unique_ptr<ILocalStorage> MakeDBLocalStorage(const std::wstring& path);
}  // namespace db_local_storage

}  // namespace halvo
