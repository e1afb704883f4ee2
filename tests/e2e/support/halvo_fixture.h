#pragma once
// The end-to-end harness: per test a temporary drive (HALVO_SYSTEM_DRIVE) with the agent's
// registry settings, a temporary data root holding a hard link or copy of the built halvo,
// private lock and run folders, and a way to run the binary and collect what the agent
// would see.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace halvo::e2e {

inline constexpr std::chrono::seconds kDefaultRunLimit{60};
inline constexpr std::string_view kTestDivisionId = "e2e-division-0123456789";
// The agent's install folder ("Location") as the agent writes it.
inline constexpr std::string_view kAgentInstallSetting = R"(C:\Program Files (x86)\KeltoRMMAgent)";

struct HalvoRun {
  int exitCode = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
  std::string command;                 // the command word found in the arguments, if any
  std::optional<nlohmann::json> result;  // the command's result file, parsed; none when absent
  std::string resultText;
  std::string log;                     // all log files of the data root, oldest first
  std::filesystem::path patchingDb;
  std::filesystem::path preDownloadCacheDb;
};

// The agent stand-in holding the agent's global mutex.
class AgentStandin {
 public:
  explicit AgentStandin(const std::map<std::string, std::optional<std::string>>& environment);
  void Release();
  void Hold();
  // Kills the stand-in while it holds the lock and waits for its end.
  void Die();

 private:
  InteractiveProcess process_;
};

class HalvoFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the binary from the data root with these arguments (the program path is added).
  HalvoRun Run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = kDefaultRunLimit);
  // Starts the agent stand-in (so the watchdog finds the agent running).
  std::unique_ptr<AgentStandin> StartAgent();

  // Registry values (written before every run). Names follow the agent's keys.
  void SetServerValue(const std::string& name, nlohmann::json value);
  void SetAgentValue(const std::string& name, nlohmann::json value);
  void SetRootValue(const std::string& name, nlohmann::json value);
  void RemoveServerValue(const std::string& name);
  void RemoveRootValue(const std::string& name);
  void MakeInternalEnvironment(int startupDelaySecs = 0);
  // Takes the registry file as stand-ins left it as the values of later runs.
  void AdoptRegistryFile();
  // The machine restarts: the first-run-after-reboot marker names another boot, so the next
  // run is the first of a new boot.
  void SimulateReboot();

  // A file below the data root / the drive, written with the given text.
  std::filesystem::path WriteFile(const std::filesystem::path& path, const std::string& text);

  std::map<std::string, std::optional<std::string>> Environment() const;

  std::filesystem::path root_;       // everything of the test
  std::filesystem::path drive_;      // stands for C:\ (HALVO_SYSTEM_DRIVE)
  std::filesystem::path dataRoot_;   // the program's folder and data root
  std::filesystem::path agentInstall_;  // the agent's install folder on the drive ("Location" mapped)
  std::filesystem::path program_;
  std::filesystem::path lockDir_;
  std::filesystem::path runDir_;
  std::filesystem::path workingFolder_;  // where the binary starts; empty: the test's own folder
  // Words put before the program, e.g. a shell that sets a limit and then execs the program
  // ("$0" and "$@"); empty: the program is started directly.
  std::vector<std::string> launcher_;
  nlohmann::json registry_ = nlohmann::json::object();
  // False: the test placed its own Windows/registry.json, which runs leave as it is.
  bool writeRegistryBeforeRuns_ = true;

 private:
  void WriteRegistry() const;
  int reboots_ = 0;
  std::string KeyPath(const std::string& subKey) const;
};

}  // namespace halvo::e2e
