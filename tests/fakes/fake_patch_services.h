/*
 * Test doubles that answer only from public fields the test sets beforehand, and record each call
 * in counters or lists so a test can check what the patch managers asked for and with which
 * arguments.
 */
#pragma once
// Fakes of the services the patch managers use: patch storage, pre-download cache,
// settings and the cookie usage report. Each answers from public fields and records calls.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/use_cases/patch_manager.h"
#include "cli/use_cases/patch_storage.h"
#include "common/settings/settings.h"
#include "common/storage/pre_download_cache.h"

namespace halvo::test {

class FakePatchStorage : public IPatchStorage {
 public:
  PatchIdSet pendingReboot = std::unordered_set<std::string>{};
  PatchIdList applyNow = std::vector<std::string>{};
  PatchIdList selfService = std::vector<std::string>{};
  std::vector<std::string> addedPendingReboot;
  int applyNowReads = 0;
  int pendingRebootReads = 0;

  // Records every id, even when pendingReboot holds no set; the id is inserted only when a set
  // exists, so a later GetPatchesPendingReboot sees it. Always reports success.
  bool AddPatchPendingReboot(const std::string& patchId) override {
    addedPendingReboot.push_back(patchId);
    if (pendingReboot) pendingReboot->insert(patchId);
    return true;
  }
  PatchIdSet GetPatchesPendingReboot() override {
    ++pendingRebootReads;
    return pendingReboot;
  }
  PatchIdList GetApplyNowPatchIds() override {
    ++applyNowReads;
    return applyNow;
  }
  PatchIdList GetSelfServicePatchIds() override { return selfService; }
};

class FakePreDownloadCache : public IPreDownloadCache {
 public:
  bool clearAnswer = true;
  std::uint32_t rows = 0;  // what Clear removes
  bool deleteOldAnswer = true;
  std::uint32_t oldAndRejectedRows = 0;  // what DeleteOldAndRejected removes
  bool vacuumAnswer = true;
  int vacuumCalls = 0;
  int clearCalls = 0;
  std::vector<std::vector<PatchReportEntry>> deleteOldCalls;

  // AddFile and RemoveFiles always succeed, GetFile and Contains always miss, and RemoveFiles
  // leaves its count untouched.
  bool AddFile(const std::string&, const std::string&, const std::filesystem::path&) override { return true; }
  bool GetFile(const std::string&, const std::string&, const std::string&, std::string&) override { return false; }
  bool RemoveFiles(const std::string&, std::uint32_t&) override { return true; }
  bool Contains(const std::string&, const std::string&) override { return false; }
  // Its rows always name an intact file.
  bool ContainsIntact(const std::string& sha, const std::string& id) override { return Contains(sha, id); }
  // Adds to the caller's count rather than overwriting it: with deleted at 3 and rows at 5 the
  // caller ends with 8. A false clearAnswer leaves the count unchanged.
  bool Clear(std::uint32_t& deleted) override {
    ++clearCalls;
    if (clearAnswer) deleted += rows;
    return clearAnswer;
  }
  // Keeps each entry list it was given, then adds oldAndRejectedRows to the caller's count only
  // when deleteOldAnswer is true, the same way Clear does.
  bool DeleteOldAndRejected(const std::vector<PatchReportEntry>& entries, std::uint32_t& deleted) override {
    deleteOldCalls.push_back(entries);
    if (deleteOldAnswer) deleted += oldAndRejectedRows;
    return deleteOldAnswer;
  }
  bool Vacuum() override {
    ++vacuumCalls;
    return vacuumAnswer;
  }
};

// Fixed answers, except for the five fields a test can change.
class FakeSettings : public ISettings {
 public:
  bool internalEnvironment = false;
  Office365HandlingSettings office365;
  std::string installerDownloadToken;
  std::optional<std::string> catalogArchiveKey;

  std::string DivisionUid() override { return "division"; }
  std::string Location() override { return "/fake/agent"; }
  bool MacRebootAlways() override { return false; }
  bool SaveSuccessfulDumps() override { return false; }
  bool PrioritizeVmod() override { return false; }
  bool ForceVendorDownloadFailure() override { return false; }
  bool IsInternalEnvironment() override { return internalEnvironment; }
  Office365HandlingSettings Office365Handling() override { return office365; }
  std::string SystemLocale() override { return "en-US"; }
  std::filesystem::path TempFolder() override { return "/fake/Temp"; }
  std::int64_t StartupDelaySecs() override { return 0; }
  std::string InstallerDownloadToken() override { return installerDownloadToken; }
  std::optional<std::string> CatalogArchiveKey() override { return catalogArchiveKey; }
};

class FakeCookieReporter : public ICookieUsageReporter {
 public:
  std::vector<std::int64_t> calls;
  bool throws = false;
  // The time-out is recorded before the throw, so a call that fails still shows up in calls.
  void ReportUsage(std::int64_t timeoutSeconds) override {
    calls.push_back(timeoutSeconds);
    if (throws) throw std::runtime_error("transport down");
  }
};

}  // namespace halvo::test
