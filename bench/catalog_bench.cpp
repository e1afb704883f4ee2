// The catalog index: opening a manifest archive of 100,000 index rows and 100,000 small
// definitions, loading the index and looking up every id, against decrypting the same archive
// and reading "index.csv" out of it alone. Goal: loading within 2x of the bare read, lookups
// O(1). Each step runs in a fresh process of its own (this program started again to run only
// that step), which reports the step's wall time and its peak memory: a step run in this
// process, or in a child forked from it, would pay a copy-on-write fault on every page the
// catalog's generation left behind, and the peak would count those pages too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "catalog/catalog_fixture.h"
#include "common/utility/crypto.h"
#include "common/utility/zip_archive.h"
#include "fakes/fake_process_executer.h"
#include "fakes/fake_system_info_getter.h"
#include "patchers/catalog/catalog_paths.h"
#include "patchers/catalog/catalog_sdk.h"

extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
namespace fixture = test::catalog_fixture;

constexpr int kRows = 100'000;
// A step's child is this program run with these variables set: the step's name, the data root
// made by the parent, and the file that takes "<seconds> <peak KiB>".
constexpr const char* kStepVariable = "HALVO_CATALOG_BENCH_STEP";
constexpr const char* kRootVariable = "HALVO_CATALOG_BENCH_ROOT";
constexpr const char* kOutputVariable = "HALVO_CATALOG_BENCH_OUTPUT";
constexpr const char* kStepBenchmark = "CatalogBenchStepChild";

std::string Id(int i) { return fmt::format("{:08x}-0003-4a1b-9c2d-{:012x}", i, i * 7919); }

// A data root holding the generated catalog, made once for the whole run (in a step's child:
// the parent's).
const fs::path& DataRoot() {
  static const fs::path root = []() -> fs::path {
    if (const char* given = std::getenv(kRootVariable)) return given;
    const auto path = fs::temp_directory_path() / fmt::format("halvo-catalog-bench-{}", ::getpid());
    fixture::Catalog catalog{.script = "exit 5"};
    catalog.definitions.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      catalog.definitions.emplace_back(Id(i), fmt::format("detect=5\ninstaller_name=setup-{}.exe\n", i));
    }
    fixture::WriteCatalog(path, catalog, fixture::kTestArchiveKey);
    std::atexit([] { std::error_code ignored; fs::remove_all(fs::temp_directory_path() / fmt::format("halvo-catalog-bench-{}", ::getpid()), ignored); });
    return path;
  }();
  return root;
}

fs::path ManifestPath() {
  return DataRoot() / "components/app-patching-catalog/download_manifest/catalog_manifest.zip";
}

std::size_t BareRead() {
  auto archive = zip_archive::MakeZipArchive(crypto::DecryptFile(ManifestPath(), fixture::kTestArchiveKey));
  return archive->ReadFile("index.csv").size();
}

std::size_t LoadAndLookUp() {
  auto paths = std::make_shared<catalog::Paths>(DataRoot().wstring());
  CatalogSDK sdk(std::make_shared<test::FakeProcessExecuter>(), std::make_shared<test::FakeSystemInfoGetter>(), paths,
                 std::string(fixture::kTestArchiveKey));
  if (!sdk.Initialize()) return 0;
  std::size_t found = 0;
  for (int i = 0; i < kRows; ++i) found += sdk.Index().count(Id(i));
  return found;
}

struct StepRun {
  bool ok = false;
  double seconds = 0;
  double peakMb = 0;
};

// Runs one step in a fresh copy of this program and reads back what it measured.
StepRun RunStepInFreshProcess(const std::string& step) {
  const fs::path output = DataRoot().parent_path() / fmt::format("halvo-catalog-bench-step-{}.txt", ::getpid());
  fs::remove(output);
  std::vector<std::string> variables = {fmt::format("{}={}", kStepVariable, step),
                                        fmt::format("{}={}", kRootVariable, DataRoot().string()),
                                        fmt::format("{}={}", kOutputVariable, output.string())};
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  for (char** variable = environ; *variable != nullptr; ++variable) envp.push_back(*variable);
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = fmt::format("--benchmark_filter=^{}/", kStepBenchmark);
  char* argv[] = {program.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  StepRun run;
  if (spawned != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(output);
  long peakKiB = 0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && static_cast<bool>(in >> run.seconds >> peakKiB);
  run.peakMb = static_cast<double>(peakKiB) / 1024.0;
  fs::remove(output);
  return run;
}

// Each iteration is one fresh process; its time is the step's own.
void MeasureInFreshProcesses(benchmark::State& state, const std::string& step) {
  DataRoot();
  double peakMb = 0;
  for (auto _ : state) {
    const auto run = RunStepInFreshProcess(step);
    if (!run.ok) {
      state.SkipWithError("the step's process failed");
      break;
    }
    state.SetIterationTime(run.seconds);
    peakMb = std::max(peakMb, run.peakMb);
  }
  state.counters["peak_rss_mb"] = peakMb;
}

void BM_CatalogManifestBareDecryptAndUnzip(benchmark::State& state) { MeasureInFreshProcesses(state, "bare"); }

void BM_CatalogIndexLoadAndLookUpEveryId(benchmark::State& state) { MeasureInFreshProcesses(state, "load"); }

// The body of a step's child: the step once, its wall time and the process's peak written out.
void CatalogBenchStepChild(benchmark::State& state) {
  const std::string step = std::getenv(kStepVariable);
  std::size_t answer = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    answer = step == "bare" ? BareRead() : LoadAndLookUp();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // VmHWM belongs to this program's own memory map; ru_maxrss would carry over the parent's
  // peak, which the spawned child shared until it started this program.
  long peakKiB = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stol(line.substr(6));
  }
  const bool ok = step == "bare" ? answer > 0 : answer == static_cast<std::size_t>(kRows);
  if (!ok) std::exit(1);
  std::ofstream(std::getenv(kOutputVariable)) << seconds << ' ' << peakKiB << '\n';
}

BENCHMARK(BM_CatalogManifestBareDecryptAndUnzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_CatalogIndexLoadAndLookUpEveryId)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Registered only in a step's child, so that it never shows in an ordinary run.
const bool stepRegistered = std::getenv(kStepVariable) != nullptr &&
                            benchmark::RegisterBenchmark(kStepBenchmark, CatalogBenchStepChild)->Iterations(1) != nullptr;

}  // namespace
}  // namespace halvo
