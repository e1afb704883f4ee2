#pragma once
// An IOpswatSdk that answers from per-patch scripts and records every call in order.
#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "patchers/opswat/opswat_sdk.h"

namespace halvo::test {

class FakeOpswatSdk : public IOpswatSdk {
 public:
  // What the SDK says about one library patch id.
  struct Product {
    bool available = true;
    // 0 means no preference: the first signature passed in is chosen, or 0 when none are passed.
    std::int32_t signature = 0;  // chosen by ProductIsAvailable; 0: the patch's first signature
    bool installed = true;
    // Setting nullopt lets a test make ProductHasLatestPatch give no answer.
    std::optional<bool> latest = false;
    std::string version = "1.0";
    bool throwOnVersion = false;
    bool hashAnswered = true;
    std::string hash = "cafe";
    bool downloads = true;
    std::string installerPath = "";  // what DownloadInstaller hands out
    bool installs = true;
    bool restart = false;
    bool cannotTerminate = false;
    // Used only when installs is false and the status is non-zero.
    int failureStatus = 0;  // recorded as the last error when an install fails
    bool throwOnInstall = false;
  };
  std::map<std::int32_t, Product> products;
  bool initializes = true;
  bool throwOnInitialize = false;
  // Calls, as "Operation" or "Operation:patchId".
  std::vector<std::string> journal;
  std::vector<PatchLogContext> contexts;  // every context set, in order
  PatchLogContext current;
  std::vector<bool> applyFinished;
  std::vector<std::pair<int, int>> savedDumps;
  std::vector<bool> dumpLogsEnabled;
  int lastError = 0;

  // operator[] inserts a default Product for an unseen id, so a lookup always succeeds and later
  // answers come from that entry.
  Product& For(std::int32_t patchId) { return products[patchId]; }
  // Counts exact entries, so calls recorded with an id must be counted with it, e.g.
  // Count("DownloadInstaller:7").
  int Count(const std::string& call) const { return static_cast<int>(std::count(journal.begin(), journal.end(), call)); }

  bool Initialize() override {
    journal.push_back("Initialize");
    // Recorded before the throw, so the journal still shows the Initialize attempt.
    if (throwOnInitialize) throw std::runtime_error("sdk exploded");
    return initializes;
  }
  bool Shutdown() override { return true; }
  int GetLastError() override { return lastError; }
  bool DownloadInstaller(std::int32_t patchId, const std::string&, std::int32_t, bool, bool& verified,
                         std::string& installerPath, std::string& expectedSha256, bool) override {
    journal.push_back("DownloadInstaller:" + std::to_string(patchId));
    const auto& p = For(patchId);
    // On failure the out parameters stay as the caller passed them.
    if (!p.downloads) return false;
    verified = true;
    installerPath = p.installerPath;
    expectedSha256 = p.hash;
    return true;
  }
  bool InstallPatchOrProduct(std::int32_t patchId, const std::string& name, std::int32_t signature, bool forceClose,
                             std::string& installerPath, bool* restartRequired, bool* cannotTerminate, bool isPatch,
                             bool backgroundPatching) override {
    journal.push_back("InstallPatchOrProduct:" + std::to_string(patchId));
    // throwOnInstall is checked before downloads, so it takes effect even for a patch that would
    // not download.
    if (For(patchId).throwOnInstall) throw std::runtime_error("install exploded");
    // A patch that does not download fails here without reaching Install, leaving the restart and
    // cannot-terminate outputs untouched.
    if (!For(patchId).downloads) return false;
    return Install(patchId, name, signature, forceClose, installerPath, restartRequired, cannotTerminate, isPatch,
                   backgroundPatching);
  }
  bool IsProductInstalled(std::int32_t patchId, const std::string&, const std::vector<std::int32_t>& signatureIds,
                          std::int32_t& signatureId, std::string& productName) override {
    journal.push_back("IsProductInstalled:" + std::to_string(patchId));
    const auto& p = For(patchId);
    if (!p.installed) return false;
    // With signature 0 and signatureIds {11, 12} the chosen id is 11; with an empty list it is 0;
    // a non-zero signature always wins.
    signatureId = p.signature ? p.signature : (signatureIds.empty() ? 0 : signatureIds.front());
    productName = "Product " + std::to_string(patchId);
    return true;
  }
  bool GetInstallerHash(std::int32_t patchId, const std::string&, std::int32_t, bool,
                        std::string& expectedSha256) override {
    journal.push_back("GetInstallerHash:" + std::to_string(patchId));
    if (!For(patchId).hashAnswered) return false;
    expectedSha256 = For(patchId).hash;
    return true;
  }
  bool InstallFromFiles(std::int32_t patchId, const std::string& name, std::int32_t signature, bool forceClose,
                        const std::string& installerPath, bool* restartRequired, bool* cannotTerminate, bool isPatch,
                        bool backgroundPatching) override {
    journal.push_back("InstallFromFiles:" + std::to_string(patchId));
    // Unlike InstallPatchOrProduct, downloads is not checked: installing from files depends only
    // on installs.
    return Install(patchId, name, signature, forceClose, installerPath, restartRequired, cannotTerminate, isPatch,
                   backgroundPatching);
  }
  std::optional<bool> ProductHasLatestPatch(std::int32_t patchId, const std::string&, std::int32_t) override {
    journal.push_back("ProductHasLatestPatch:" + std::to_string(patchId));
    // Defaults to false, so an unscripted patch reads as lacking its latest patch.
    return For(patchId).latest;
  }
  bool ProductIsAvailable(std::int32_t patchId, const std::string&, const std::vector<PatchSignature>& signatures,
                          std::int32_t* chosenSignature) override {
    journal.push_back("ProductIsAvailable:" + std::to_string(patchId));
    const auto& p = For(patchId);
    if (!p.available) return false;
    *chosenSignature = p.signature ? p.signature : (signatures.empty() ? 0 : signatures.front().id);
    return true;
  }
  std::string GetProductVersion(std::int32_t patchId, const std::string&, std::int32_t) override {
    journal.push_back("GetProductVersion:" + std::to_string(patchId));
    if (For(patchId).throwOnVersion) throw std::runtime_error("bad version answer");
    return For(patchId).version;
  }
  bool IsPatchArchitectureSkipped(const std::string& title, std::int32_t patchId) override {
    journal.push_back("IsPatchArchitectureSkipped:" + std::to_string(patchId));
    // Only one hard-coded title word together with patch id 344 is reported as skipped; every
    // other call gives false.
    return title.find("Webex") != std::string::npos && patchId == 344;
  }
  void EnableDebugDump() override {
    journal.push_back("EnableDebugDump");
    // Enabling the dump also clears lastError, so a status from an earlier failed install is not
    // reported for the next one.
    lastError = 0;
  }
  void DeleteAndDisableDebugDump() override { journal.push_back("DeleteAndDisableDebugDump"); }
  void SaveAndDisableDebugDump(int phase, int result) override {
    journal.push_back("SaveAndDisableDebugDump");
    savedDumps.emplace_back(phase, result);
  }
  void SetDumpLogsEnabled(bool enabled) override {
    journal.push_back("SetDumpLogsEnabled");
    dumpLogsEnabled.push_back(enabled);
  }
  void ClearDumpPending() override { journal.push_back("ClearDumpPending"); }
  void ApplyFinished(bool found) override {
    journal.push_back("ApplyFinished");
    applyFinished.push_back(found);
  }
  void SetCallContext(const PatchLogContext& context) override {
    // Not journaled; contexts keeps every context set, and current keeps the latest, which
    // CallContext returns.
    contexts.push_back(context);
    current = context;
  }
  const PatchLogContext& CallContext() const override { return current; }
  void SetHttpClient(const std::shared_ptr<IHttpClient>&) override { journal.push_back("SetHttpClient"); }
  bool GetLatestInstallerObject(std::int32_t, const std::string&, std::int32_t, bool, bool, bool&,
                                nlohmann::json&) override {
    // Always fails and is not journaled.
    return false;
  }
  void ClearLastError() override { lastError = 0; }

 private:
  // restartRequired and cannotTerminate are written unconditionally, so both pointers must be
  // non-null.
  bool Install(std::int32_t patchId, const std::string&, std::int32_t, bool, const std::string&, bool* restartRequired,
               bool* cannotTerminate, bool, bool) {
    const auto& p = For(patchId);
    *restartRequired = p.installs && p.restart;
    *cannotTerminate = !p.installs && p.cannotTerminate;
    // Restart is reported only for a successful install and cannot-terminate only for a failed
    // one: installs false, cannotTerminate true, failureStatus 5 gives false, restart false,
    // cannot-terminate true and lastError 5.
    if (!p.installs && p.failureStatus != 0) lastError = p.failureStatus;
    return p.installs;
  }
};

}  // namespace halvo::test
