#pragma once
// The engines' outside components placed on a test drive where the agent installs them: the
// OPSWAT SDK stand-in with its data files, the system PowerShell stand-in, the KeltoWPM tool
// stand-in, and the Click-to-Run client and service with a running service process.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvo::e2e {

// The OPSWAT engine's content folder below the drive, with the SDK stand-in in lib/ and the two
// data files the engine loads in data/ (the stand-in's scenario goes there too).
std::filesystem::path InstallOpswatSdk(const std::filesystem::path& drive);

// The PowerShell stand-in at the mapped system paths (System32 and Sysnative).
void InstallPowerShell(const std::filesystem::path& drive);

// The KeltoWPM stand-in as KeltoWPM/KeltoWPM.exe below the install folder, with its scenario;
// gives the tool's folder (its run record lies there).
std::filesystem::path InstallKeltoWpm(const std::filesystem::path& installFolder, const nlohmann::json& scenario);
// The tool stand-in's runs so far, one object per run.
std::vector<nlohmann::json> KeltoWpmRuns(const std::filesystem::path& toolFolder);

// Click-to-Run on the drive: the client and the service program in the 64-bit program files
// folder, and the resident service process running (Office looks for it before an update). The
// service process ends with the object.
class ClickToRunStandin {
 public:
  ClickToRunStandin(const std::filesystem::path& drive, const nlohmann::json& scenario);
  ~ClickToRunStandin();
  ClickToRunStandin(const ClickToRunStandin&) = delete;
  ClickToRunStandin& operator=(const ClickToRunStandin&) = delete;

  // Every client call's arguments, in order.
  std::vector<nlohmann::json> ClientCalls() const;

 private:
  std::filesystem::path folder_;
  pid_t service_ = 0;
};

}  // namespace halvo::e2e
