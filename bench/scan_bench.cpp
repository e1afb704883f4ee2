// `halvo scan -p <policy>` as the agent runs it (the real binary, its real logger configuration)
// for a generated policy of 10,000 and 40,000 products, and of 40,000 products with a URL with
// credentials and a mail address in every patch (ScanWithPolicy/with_credentials: the policy's
// log line has masking to do all along; .../with_credentials_compact: the same policy written
// compact, which the program logs as received), against a floor run in the same
// benchmark: a program that reads the file, checks it is JSON with a parse that builds no tree
// (validation only) and stores its text as one SQLite row. Each run is a child process; its time is the wall time, its peak memory the
// child's maximum resident set, both taken by a small runner process. The pair runs kScanRounds
// times, the order alternating so that neither side always starts on a warmer machine; the
// counters are the medians. Counters:
//   time_ratio       halvo time / floor time (goal: at most 1.3)
//   peak_per_policy  halvo peak memory / policy size (goal: at most 4.5)
//   goal_met         1 when both meet their goals
//   halvo_s, floor_s, halvo_peak_MB, floor_peak_MB, policy_MB
// Run: halvo_bench --benchmark_filter=ScanWithPolicy
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "support/policy_generator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using halvo::bench::kDivision;

// Rounds of the halvo/floor pair; odd, so that the median is one of the runs.
constexpr int kScanRounds = 3;
// The goals of time_ratio and peak_per_policy.
constexpr double kTimeRatioGoal = 1.3;
constexpr double kPeakPerPolicyGoal = 4.5;

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double peakMB = 0;
};

// Runs the program with the environment given (added to ours) through the peak runner, which
// reports the program's own wall time and peak: spawned from here, the child's maximum resident
// set would also count this benchmark's memory (see bench/runner/peak_runner.cpp).
ChildRun RunChild(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment) {
  const fs::path report = fs::temp_directory_path() / fmt::format("halvo-scan-bench-run-{}", ::getpid());
  std::vector<std::string> command = {HALVO_PEAK_RUNNER_PATH, report.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp(extraEnvironment.size());
  for (std::size_t i = 0; i < extraEnvironment.size(); ++i) envp[i] = const_cast<char*>(extraEnvironment[i].c_str());
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  if (spawned != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  long peakKiB = 0;
  int exitCode = -1;
  std::ifstream(report) >> run.seconds >> peakKiB >> exitCode;
  fs::remove(report);
  run.peakMB = static_cast<double>(peakKiB) / 1024.0;
  run.ok = exitCode == 0;
  return run;
}

bool Is64BitMachine() {
  utsname name{};
  if (::uname(&name) != 0) return true;
  const std::string machine = name.machine;
  return machine == "x86_64" || machine == "aarch64";
}

// A drive folder with the agent's registry, a data root holding a link to the binary, and
// private lock and run folders: the layout the program finds on a machine.
struct Machine {
  explicit Machine(const fs::path& root) : root(root) {
    for (const auto& folder : {root / "c" / "Windows", root / "c" / "ProgramData" / "KeltoRMMAgent", root / "data",
                               root / "lock", root / "run"}) {
      fs::create_directories(folder);
    }
    const std::string key = Is64BitMachine() ? "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent"
                                             : "Software\\KeltoRMM LLC\\KeltoRMMAgent";
    const nlohmann::json registry = {{key + "\\Server", {{"DivisionUID", kDivision}}},
                                     {key, {{"Location", (root / "c" / "agent").string()}}}};
    std::ofstream(root / "c" / "Windows" / "registry.json") << registry.dump(2);
    program = root / "data" / "halvo";
    std::error_code linkError;
    fs::create_hard_link(HALVO_BINARY_PATH, program, linkError);
    if (linkError) fs::copy_file(HALVO_BINARY_PATH, program);
  }
  std::vector<std::string> Environment() const {
    return {"HALVO_SYSTEM_DRIVE=" + (root / "c").string(), "HALVO_LOCK_DIR=" + (root / "lock").string(),
            "HALVO_RUN_DIR=" + (root / "run").string()};
  }
  // Each run starts as the first one: no stored policy, no earlier logs.
  void Reset() const {
    for (const char* folder : {"storage", "logs", "jsonoutput", "pre-download_cache"}) fs::remove_all(root / "data" / folder);
  }

  fs::path root;
  fs::path program;
};

// How the policy file is written: as generated, with blanks between tokens, or compact (the
// members in the same order), which the program logs as it is received.
enum class PolicyLayout { kSpaced, kCompact };

void ScanWithPolicy(benchmark::State& state, halvo::test::PatchCredentials credentials, PolicyLayout layout) {
  const int products = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() / fmt::format("halvo-scan-bench-{}", ::getpid());
  fs::remove_all(root);
  const Machine machine(root);
  const fs::path policy = root / "policy.json";
  {
    std::ostringstream text;
    halvo::test::WritePolicy(products, text, credentials);
    std::ofstream out(policy, std::ios::binary);
    if (layout == PolicyLayout::kCompact) {
      out << nlohmann::ordered_json::parse(text.view()).dump();
    } else {
      out << text.view();
    }
  }
  const double policyMB = static_cast<double>(fs::file_size(policy)) / (1024.0 * 1024.0);
  const fs::path floorDb = root / "floor.db3";

  std::vector<ChildRun> halvoRuns, floorRuns;
  for (auto _ : state) {
    machine.Reset();
    fs::remove(floorDb);
    const auto runFloor = [&] { return RunChild({HALVO_SCAN_FLOOR_PATH, policy.string(), floorDb.string()}, {}); };
    const auto runHalvo = [&] {
      return RunChild({machine.program.string(), "scan", "-p", policy.string(), "--no-parent"}, machine.Environment());
    };
    ChildRun halvo, floor;
    if (halvoRuns.size() % 2 == 0) {
      floor = runFloor();
      halvo = runHalvo();
    } else {
      halvo = runHalvo();
      floor = runFloor();
    }
    if (!floor.ok || !halvo.ok || !fs::exists(root / "data" / "jsonoutput" / "Halvo-scan-output.json")) {
      state.SkipWithError("a run failed");
      break;
    }
    halvoRuns.push_back(halvo);
    floorRuns.push_back(floor);
    state.SetIterationTime(halvo.seconds);
  }
  if (!halvoRuns.empty()) {
    const auto median = [](const std::vector<ChildRun>& runs, double ChildRun::*field) {
      std::vector<double> values;
      for (const auto& run : runs) values.push_back(run.*field);
      std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
      return values[values.size() / 2];
    };
    const double halvoSeconds = median(halvoRuns, &ChildRun::seconds);
    const double floorSeconds = median(floorRuns, &ChildRun::seconds);
    const double halvoPeak = median(halvoRuns, &ChildRun::peakMB);
    state.counters["policy_MB"] = policyMB;
    state.counters["halvo_s"] = halvoSeconds;
    state.counters["floor_s"] = floorSeconds;
    const double timeRatio = floorSeconds > 0 ? halvoSeconds / floorSeconds : 0;
    state.counters["time_ratio"] = timeRatio;
    state.counters["halvo_peak_MB"] = halvoPeak;
    state.counters["floor_peak_MB"] = median(floorRuns, &ChildRun::peakMB);
    state.counters["peak_per_policy"] = halvoPeak / policyMB;
    state.counters["goal_met"] = timeRatio <= kTimeRatioGoal && halvoPeak / policyMB <= kPeakPerPolicyGoal ? 1 : 0;
  }
  fs::remove_all(root);
}

// The generated policy as it is.
void ScanWithPolicy(benchmark::State& state) {
  ScanWithPolicy(state, halvo::test::PatchCredentials::kNone, PolicyLayout::kSpaced);
}

BENCHMARK(ScanWithPolicy)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kScanRounds);
BENCHMARK_CAPTURE(ScanWithPolicy, with_credentials, halvo::test::PatchCredentials::kInEveryPatch,
                  PolicyLayout::kSpaced)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kScanRounds);
BENCHMARK_CAPTURE(ScanWithPolicy, with_credentials_compact, halvo::test::PatchCredentials::kInEveryPatch,
                  PolicyLayout::kCompact)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(kScanRounds);

}  // namespace
