#pragma once
// An IOffice365Patcher that updates nothing: it answers from what the test set and records
// every call in order.
#include <cstdint>
#include <string>
#include <vector>

#include "patchers/shared/office365/office365_patcher_interface.h"

namespace halvo::test {

class FakeOffice365Patcher : public IOffice365Patcher {
 public:
  struct ApplyCall {
    Patch patch;
    std::int64_t timeoutSeconds = 0;
    bool allowUI = false;
    bool rebootRequiredOnEntry = false;
  };

  // Answers.
  bool office365Patch = false;  // IsOffice365Patch for every patch
  int handlingMode = static_cast<int>(Office365HandlingMode::CustomKeltoPM);
  bool applyResult = true;
  bool applySetsReboot = false;  // Apply sets rebootRequired
  bool waitingForReboot = false;

  // What it was asked; journal holds the operation names in call order.
  std::vector<std::string> journal;
  std::vector<Patch> office365PatchCalls;
  std::vector<Patch> waitingForRebootCalls;
  std::vector<ApplyCall> applyCalls;

  bool IsOffice365Patch(const Patch& patch) override {
    journal.emplace_back("IsOffice365Patch");
    office365PatchCalls.push_back(patch);
    return office365Patch;
  }
  int GetCustomHandlingMode() override {
    journal.emplace_back("GetCustomHandlingMode");
    return handlingMode;
  }
  bool Apply(const Patch& patch, std::int64_t timeoutSeconds, bool allowUI, bool& rebootRequired) override {
    journal.emplace_back("Apply");
    applyCalls.push_back({patch, timeoutSeconds, allowUI, rebootRequired});
    if (applySetsReboot) rebootRequired = true;
    return applyResult;
  }
  bool IsWaitingForReboot(const Patch& patch) override {
    journal.emplace_back("IsWaitingForReboot");
    waitingForRebootCalls.push_back(patch);
    return waitingForReboot;
  }
};

}  // namespace halvo::test
