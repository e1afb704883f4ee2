#pragma once
// A scriptable patch engine: each operation answers from what the test set and records
// what it was given.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "patchers/patcher.h"

namespace halvo::test {

class FakePatcher : public IPatcher {
 public:
  // Answers; a function, when set, replaces the fixed answer of its operation.
  ListResult listResult;
  ScanResult scanResult;
  std::function<ScanResult(const PolicyPatchMap&)> scanFunction;
  ApplyResult applyResult;
  std::function<ApplyResult(const std::vector<PatchReportEntry>&)> applyFunction;
  UpgradeResult upgradeResult;
  DownloadResult downloadResult;
  std::function<DownloadResult(const std::vector<PatchReportEntry>&)> downloadFunction;

  // What the engine was asked.
  std::vector<PolicyPatchMap> scanCalls;
  std::vector<std::vector<PatchReportEntry>> applyCalls;
  std::vector<std::vector<PatchReportEntry>> downloadCalls;
  std::vector<bool> upgradeCalls;
  std::vector<std::shared_ptr<IHttpClient>> httpClients;
  int listCalls = 0;
  // Shared call log of several engines: the name of each call in order.
  std::shared_ptr<std::vector<std::string>> journal;
  std::string name;

  ListResult List() override {
    ++listCalls;
    Note("List");
    return listResult;
  }
  ScanResult Scan(const PolicyPatchMap& patches) override {
    scanCalls.push_back(patches);
    Note("Scan");
    if (scanFunction) return scanFunction(patches);
    // Like an engine, report only on the patches it was given.
    ScanResult result{scanResult.code, scanResult.message, {}};
    for (const auto& [id, finding] : scanResult.payload) {
      if (patches.contains(id)) result.payload.emplace(id, finding);
    }
    return result;
  }
  ApplyResult Apply(const std::vector<PatchReportEntry>& entries) override {
    applyCalls.push_back(entries);
    Note("Apply");
    return applyFunction ? applyFunction(entries) : applyResult;
  }
  UpgradeResult Upgrade(bool updateIfCurrentVersionUnknown) override {
    upgradeCalls.push_back(updateIfCurrentVersionUnknown);
    Note("Upgrade");
    return upgradeResult;
  }
  DownloadResult Download(const std::vector<PatchReportEntry>& entries) override {
    downloadCalls.push_back(entries);
    Note("Download");
    return downloadFunction ? downloadFunction(entries) : downloadResult;
  }
  void SetHttpClient(const std::shared_ptr<IHttpClient>& client) override {
    httpClients.push_back(client);
    Note("SetHttpClient");
  }

  // Adds a finding for a patch the engine scans.
  void Finds(const PatchScanResult& finding) { scanResult.payload[finding.patch.id] = finding; }

 private:
  void Note(const std::string& call) {
    if (journal) journal->push_back(name + ":" + call);
  }
};

// An engine that implements only what every engine must, so the default bodies show.
class MinimalPatcher : public IPatcher {
 public:
  ListResult List() override { return {}; }
  ScanResult Scan(const PolicyPatchMap&) override { return {}; }
  ApplyResult Apply(const std::vector<PatchReportEntry>&) override { return {}; }
};

}  // namespace halvo::test
