#pragma once
// A test drive holding the SDK stand-in at the engine's library path and its data folder with a
// scenario, and a bridge over it. Reads back what the stand-in was asked.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/halvo_paths.h"
#include "common/monitoring/distress_monitor.h"
#include "fakes/fake_patch_services.h"
#include "fakes/fake_system_info_getter.h"
#include "patchers/opswat/opswat_paths.h"
#include "patchers/opswat/opswat_sdk.h"
#include "support/test_drive.h"

namespace halvo::test {

inline constexpr const char* kTestToken = "test-installer-token";

// Signals captured since the snapshot was made, per severity.
class DistressSnapshot {
 public:
  // Only severities 0 to 2 are recorded, which is the range sizes_ covers; Since expects a
  // severity in that range.
  DistressSnapshot() {
    for (int severity = 0; severity < 3; ++severity) sizes_[severity] = DistressMonitor::Instance().List(severity).size();
  }
  // Copies the part of the list past the recorded size: with 2 signals at construction and 5 now,
  // it returns the last 3. The list must not have shrunk since the snapshot was taken.
  std::vector<DistressSignal> Since(int severity) const {
    const auto& list = DistressMonitor::Instance().List(severity);
    return {list.begin() + static_cast<long>(sizes_[severity]), list.end()};
  }

 private:
  std::size_t sizes_[3] = {};
};

class SdkWorld {
 public:
  // The variant picks the build to copy: "no_free", "no_invoke", or any other text for the full
  // build. An empty variant copies nothing, which leaves an existing but empty lib folder.
  explicit SdkWorld(const std::string& variant = "full") {
    opswat_paths::testing::ResetCache();
    agentRoot = drive.AgentDataRoot();
    paths = std::make_shared<HalvoPaths>((agentRoot / "halvo").wstring(), L"/install", agentRoot.wstring());
    content = agentRoot / "components/app-patching-ops/content";
    libFolder = content / "lib";
    dataFolder = content / "data";
    patchesFolder = content / "patches";
    std::filesystem::create_directories(libFolder);
    std::filesystem::create_directories(dataFolder);
    if (!variant.empty()) {
      // copy_file with default options throws if libwaapi.dll is already there.
      std::filesystem::copy_file(StandinPath(variant), libFolder / "libwaapi.dll");
    }
    Write(dataFolder / "v2mod-vuln-oft.dat", "vmod");
    Write(dataFolder / "patch.dat", "patches");
    settings = std::make_shared<FakeSettings>();
    systemInfo = std::make_shared<FakeSystemInfoGetter>();
  }

  static std::string StandinPath(const std::string& variant) {
    if (variant == "no_free") return HALVO_WAAPI_STANDIN_NO_FREE_PATH;
    if (variant == "no_invoke") return HALVO_WAAPI_STANDIN_NO_INVOKE_PATH;
    return HALVO_WAAPI_STANDIN_PATH;
  }

  // Creates any missing parent folders first, and binary mode writes the text byte for byte, with
  // no newline conversion.
  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // Overwrites any earlier scenario file.
  void Scenario(const nlohmann::json& scenario) const { Write(dataFolder / "standin-scenario.json", scenario.dump()); }
  // Wraps the rules in a one-key scenario, so Rules(x) writes {"rules": x}.
  void Rules(const nlohmann::json& rules) const { Scenario({{"rules", rules}}); }

  // Returns the bridge without calling Initialize; ReadySdk adds that step.
  std::unique_ptr<OpswatSdk> MakeSdk() {
    return std::make_unique<OpswatSdk>(std::make_shared<OpswatPaths>(paths, settings), settings, systemInfo,
                                       kTestToken);
  }

  // A bridge that is set up and has loaded its databases.
  std::unique_ptr<OpswatSdk> ReadySdk() {
    auto sdk = MakeSdk();
    // EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT. A
    // failed set-up is recorded, but the bridge is still returned.
    EXPECT_TRUE(sdk->Initialize());
    return sdk;
  }

  // The request texts the stand-in received (the set-up and invoke calls), in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> texts;
    // If the log file is missing, the stream reads no lines and the result is an empty list.
    std::ifstream in(dataFolder / "standin-requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto entry = nlohmann::json::parse(line);
      // Teardown entries are skipped. Every other entry needs a string "text" field, or
      // get<std::string> throws.
      if (entry["entry"] != "teardown") texts.push_back(entry["text"].get<std::string>());
    }
    return texts;
  }
  std::vector<std::string> InvokeRequests() const {
    auto all = Requests();
    // Drops the set-up requests, which are the texts starting with {"config"; rfind at position 0
    // is a starts-with test.
    std::erase_if(all, [](const std::string& text) { return text.rfind("{\"config\"", 0) == 0; });
    return all;
  }
  nlohmann::json Allocations() const {
    std::ifstream in(dataFolder / "standin-allocations.json");
    // Throws if the file is missing or does not hold valid JSON.
    return nlohmann::json::parse(in);
  }
  // A later Requests call then shows only what came after this point; remove just returns false if
  // the file is absent.
  void ForgetRequests() const { std::filesystem::remove(dataFolder / "standin-requests.jsonl"); }

  TestDrive drive;
  std::filesystem::path agentRoot, content, libFolder, dataFolder, patchesFolder;
  std::shared_ptr<HalvoPaths> paths;
  std::shared_ptr<FakeSettings> settings;
  std::shared_ptr<FakeSystemInfoGetter> systemInfo;
};

}  // namespace halvo::test
