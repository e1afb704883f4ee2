/*
 * Sets up each Office365 patcher test on a test drive whose registry holds an earlier detection
 * run time and the old package version, with one Click-to-Run process listed, so the service looks
 * present unless a test changes that. The constructor forces 64-bit registry handling and points
 * both Program Files folders at the drive. The destructor clears that override so later tests get
 * the default. Helpers write registry values or the client file before the patcher is called.
 */
#pragma once
// An updater over a test drive's registry file, a scripted process executer and a clock whose
// minutes pass at once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/utility/registry_utility.h"
#include "fakes/fake_patch_services.h"
#include "fakes/fake_process_executer.h"
#include "fakes/fake_system_info_getter.h"
#include "fakes/patch_builders.h"
#include "patchers/shared/office365/office365_patcher.h"
#include "patchers/shared/office365/office365_test_support.h"
#include "support/test_drive.h"

namespace halvo::test {

// The detection run time before the update; the update writes later times.
inline constexpr std::int64_t kPreviousRun = 1'690'000'000;
// kNewRun is later than kPreviousRun, so a run time written with it reads as a newer detection
// run.
inline constexpr std::int64_t kNewRun = 1'700'000'000;

inline ProcessInfo C2RProcess(std::uint32_t pid) { return {"officeclicktorun.exe", pid}; }

class Office365PatcherFixture : public ::testing::Test {
 public:
  Office365PatcherFixture() {
    registry_utility::testing::SetIs64BitWindows(true);
    systemInfo->programFiles64 = drive.Root() / "Program Files";
    systemInfo->programFiles = drive.Root() / "Program Files (x86)";
    drive.SetRegistryValue(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(kPreviousRun));
    drive.SetRegistryValue(kC2RInventory, "OfficePackageVersion", Quoted(kOldVersion));
    executer->SetProcesses({C2RProcess(10)});
  }
  ~Office365PatcherFixture() override { registry_utility::testing::SetIs64BitWindows(std::nullopt); }

  void InstallClient(const char* folder = "Program Files") {
    drive.WriteFile(std::string(folder) + "/Common Files/microsoft shared/ClickToRun/OfficeC2RClient.exe", "", true);
  }
  void SetC2R(const char* key, const char* name, const std::string& json) { drive.SetRegistryValue(key, name, json); }
  // The update's run time and the first `steps` step times, all at or after the run.
  void WriteUpdateProgress(int steps, std::int64_t runTime = kNewRun) {
    SetC2R(kC2RUpdates, "UpdateDetectionLastRunTime", C2RTime(runTime));
    for (int i = 0; i < steps; ++i) {
      // Step i is the i-th UpdateStatus value and is stamped runTime + i, so steps = 3 gives
      // kNewRun, kNewRun + 1 and kNewRun + 2. Steps above 7 reach a status that
      // UpdateStatusToString throws on.
      SetC2R(kC2RUpdateStatus, UpdateStatusToString(static_cast<UpdateStatus>(i)).c_str(), C2RTime(runTime + i));
    }
  }

  static Patch OfficePatch(std::string version = kTarget,
                           std::string title = "Microsoft 365 Apps for enterprise - Monthly Channel") {
    return MakePatch({.id = "o365", .version = std::move(version), .title = std::move(title)});
  }

  TestDrive drive;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeSystemInfoGetter> systemInfo = std::make_shared<FakeSystemInfoGetter>();
  std::shared_ptr<FakeProcessExecuter> executer = std::make_shared<FakeProcessExecuter>();
  std::shared_ptr<FakeWaitClock> clock = std::make_shared<FakeWaitClock>();
  // Members are built in declaration order, so the fakes above exist before the patcher takes its
  // shared pointers to them.
  Office365Patcher patcher{settings, systemInfo, executer, clock};
};

}  // namespace halvo::test
