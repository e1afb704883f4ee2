#include "support/halvo_fixture.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/utility/system_info_getter.h"
#include "support/test_files.h"

namespace halvo::e2e {
namespace fs = std::filesystem;
namespace {

using test::ReadText;

constexpr std::string_view kAgentKey = "Software\\KeltoRMM LLC\\KeltoRMMAgent";
constexpr std::string_view kWow64AgentKey = "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent";
// Run treats the first argument found in this list as the command and uses it to locate the result
// file.
constexpr const char* kCommands[] = {"download", "apply", "scan", "list", "upgrade", "os-scan", "os-apply"};
constexpr std::chrono::seconds kAgentAnswerLimit{10};

bool Is64BitMachine() {
  utsname name{};
  // If uname fails, the machine is treated as 64-bit.
  if (::uname(&name) != 0) return true;
  const std::string machine = name.machine;
  return machine == "x86_64" || machine == "aarch64" || machine == "ia64";
}

}  // namespace

AgentStandin::AgentStandin(const std::map<std::string, std::optional<std::string>>& environment)
    : process_({HALVO_AGENT_STANDIN_PATH}, environment) {
  if (process_.ReadLine(kAgentAnswerLimit) != "held") throw std::runtime_error("agent stand-in did not take the lock");
}

void AgentStandin::Release() {
  process_.WriteLine("release");
  if (process_.ReadLine(kAgentAnswerLimit) != "released") throw std::runtime_error("agent stand-in did not release");
}

void AgentStandin::Hold() {
  process_.WriteLine("hold");
  if (process_.ReadLine(kAgentAnswerLimit) != "held") throw std::runtime_error("agent stand-in did not take the lock");
}

void AgentStandin::Die() {
  process_.WriteLine("die");
  // Die returns only after the process has ended, so the next run meets a lock whose holder is
  // gone.
  process_.Wait();
}

void HalvoFixture::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "halvo-e2e-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in pattern in place, so pattern then names the folder it created.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  drive_ = root_ / "c";
  dataRoot_ = root_ / "data";
  agentInstall_ = drive_ / "Program Files (x86)" / "KeltoRMMAgent";
  lockDir_ = root_ / "lock";
  runDir_ = root_ / "run";
  for (const auto& folder : {drive_ / "Windows", drive_ / "ProgramData" / "KeltoRMMAgent", dataRoot_, agentInstall_,
                             lockDir_, runDir_}) {
    fs::create_directories(folder);
  }
  program_ = dataRoot_ / "halvo";
  std::error_code linkError;
  // A hard link fails across file systems; the copy is the fallback, so program_ exists either
  // way.
  fs::create_hard_link(HALVO_BINARY_PATH, program_, linkError);
  if (linkError) fs::copy_file(HALVO_BINARY_PATH, program_);
  // Every test starts with these two values set; tests override or remove them before a run.
  SetServerValue("DivisionUID", std::string(kTestDivisionId));
  // As the agent writes it: a Windows path, which lands on agentInstall_ below the drive.
  SetRootValue("Location", std::string(kAgentInstallSetting));
}

void HalvoFixture::TearDown() {
  // Setting HALVO_E2E_KEEP leaves the whole tree on disk for inspection; removal errors are
  // ignored.
  if (std::getenv("HALVO_E2E_KEEP") == nullptr) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

std::string HalvoFixture::KeyPath(const std::string& subKey) const {
  // On a 64-bit machine the WOW6432Node form of the agent key is used; a non-empty subKey such as
  // Server is appended after a backslash, and an empty one gives the agent key itself.
  std::string key(Is64BitMachine() ? kWow64AgentKey : kAgentKey);
  if (!subKey.empty()) key += "\\" + subKey;
  return key;
}

void HalvoFixture::SetServerValue(const std::string& name, nlohmann::json value) {
  // registry_ maps a full key path to an object of value names; operator[] creates that object on
  // first use.
  registry_[KeyPath("Server")][name] = std::move(value);
}
void HalvoFixture::SetAgentValue(const std::string& name, nlohmann::json value) {
  registry_[KeyPath("Agent")][name] = std::move(value);
}
void HalvoFixture::SetRootValue(const std::string& name, nlohmann::json value) {
  registry_[KeyPath("")][name] = std::move(value);
}

// SetUp stores values under both the Server and root keys, so these objects exist; erasing a name
// that is not there changes nothing.
void HalvoFixture::RemoveServerValue(const std::string& name) { registry_[KeyPath("Server")].erase(name); }
void HalvoFixture::RemoveRootValue(const std::string& name) { registry_[KeyPath("")].erase(name); }

void HalvoFixture::MakeInternalEnvironment(int startupDelaySecs) {
  SetServerValue("Host", "qa-agents.example.test");
  // A delay of zero leaves the value unset instead of writing 0.
  if (startupDelaySecs != 0) SetAgentValue("HalvoStartupDelaySimulatedSecs", startupDelaySecs);
}

void HalvoFixture::AdoptRegistryFile() {
  registry_ = nlohmann::json::parse(ReadText(drive_ / "Windows" / "registry.json"));
}

void HalvoFixture::SimulateReboot() {
  ++reboots_;
  // Each reboot gives a new marker: the first call writes 00000000-0000-4000-8000-100000000001,
  // the second ends in ...002.
  WriteFile(runDir_ / std::string(system_info_getter::kFirstRunAtomName),
            "00000000-0000-4000-8000-" + std::to_string(100000000000 + reboots_) + "\n");
}

fs::path HalvoFixture::WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void HalvoFixture::WriteRegistry() const { std::ofstream(drive_ / "Windows" / "registry.json") << registry_.dump(2); }

std::map<std::string, std::optional<std::string>> HalvoFixture::Environment() const {
  return {{"HALVO_SYSTEM_DRIVE", drive_.string()},
          {"HALVO_LOCK_DIR", lockDir_.string()},
          {"HALVO_RUN_DIR", runDir_.string()},
          {"TMP", std::nullopt},
          {"PROGRAMFILES", std::nullopt},
          {"ProgramW6432", std::nullopt}};
}

std::unique_ptr<AgentStandin> HalvoFixture::StartAgent() { return std::make_unique<AgentStandin>(Environment()); }

HalvoRun HalvoFixture::Run(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  // A test that placed its own registry.json clears writeRegistryBeforeRuns_ so the file is not
  // overwritten here.
  if (writeRegistryBeforeRuns_) WriteRegistry();
  // The launcher words come first, then the program path, then the test's arguments.
  std::vector<std::string> argv = launcher_;
  argv.push_back(program_.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto outcome = RunProcess(argv, Environment(), limit, workingFolder_);

  HalvoRun run;
  run.exitCode = outcome.exitCode;
  run.timedOut = outcome.timedOut;
  run.out = outcome.out;
  run.err = outcome.err;
  for (const auto& argument : arguments) {
    // For arguments {"--verbose", "scan"} the command is scan, and the result is read from
    // jsonoutput/Halvo-scan-output.json.
    if (std::find(std::begin(kCommands), std::end(kCommands), argument) != std::end(kCommands)) {
      run.command = argument;
      break;
    }
  }
  if (!run.command.empty()) {
    const auto file = dataRoot_ / "jsonoutput" / ("Halvo-" + run.command + "-output.json");
    if (fs::exists(file)) {
      run.resultText = ReadText(file);
      // Parsing with exceptions off gives a discarded value for invalid text, so result is set but
      // holds that value instead of throwing; resultText keeps the raw text.
      run.result = nlohmann::json::parse(run.resultText, nullptr, false);
    }
  }
  std::vector<fs::path> logs;
  if (fs::exists(dataRoot_ / "logs" / "Halvo")) {
    for (const auto& entry : fs::directory_iterator(dataRoot_ / "logs" / "Halvo")) logs.push_back(entry.path());
  }
  // Log files are joined in path order, because directory iteration order is unspecified.
  std::sort(logs.begin(), logs.end());
  for (const auto& log : logs) run.log += ReadText(log);
  // Only paths are set here; the databases may not exist if the run created none.
  run.patchingDb = dataRoot_ / "storage" / "keltormm_halvo_patching.db3";
  run.preDownloadCacheDb = dataRoot_ / "storage" / "pre-download-cache.db3";
  return run;
}

}  // namespace halvo::e2e
