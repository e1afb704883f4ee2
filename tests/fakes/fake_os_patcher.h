#pragma once
// A scriptable OS patch source.
#include <functional>
#include <vector>

#include "patchers/os_patcher.h"

namespace halvo::test {

class FakeOSPatcher : public IOSPatcher {
 public:
  // Scan answers in turn; the last one repeats.
  std::vector<OSScanResult> scans{OSScanResult{}};
  std::function<OSApplyResult(const std::vector<OSPatchReportEntry>&)> applyFunction;
  int scanCalls = 0;
  std::vector<std::vector<OSPatchReportEntry>> applyCalls;

  OSScanResult Scan() override {
    const auto index = std::min<std::size_t>(scanCalls++, scans.size() - 1);
    return scans[index];
  }
  OSApplyResult Apply(const std::vector<OSPatchReportEntry>& entries) override {
    applyCalls.push_back(entries);
    return applyFunction ? applyFunction(entries) : OSApplyResult{};
  }
};

}  // namespace halvo::test
