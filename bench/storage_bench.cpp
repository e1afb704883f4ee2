// Import of a generated software policy into the patching database and its read-back
// through the parameters storage (hash check, JSON parse, policy index), at 10,000
// products of 5 patches each (about 20 MB of JSON), at half and at twice that. One
// iteration, as the program imports once per run; peak memory is the process's maximum
// resident set, so run one size per process to read it per size:
//   halvo_bench --benchmark_filter='PolicyImportAndReadBack/10000/'
// PolicyImportAndReadBackLogged does the same with the logger writing to a file, as in a
// run, where the read-back writes the whole policy to the log once.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "cli/halvo_paths.h"
#include "cli/use_cases/parameters_storage.h"
#include "common/logger/logger.h"
#include "common/storage/db_builder.h"
#include "common/storage/db_local_storage.h"
#include "common/utility/heap_tuning.h"
#include "support/policy_generator.h"

namespace {

namespace fs = std::filesystem;

using halvo::bench::kDivision;
using halvo::test::WritePolicy;


void ImportAndReadBack(benchmark::State& state, bool logged) {
  // As the program does at start.
  halvo::heap_tuning::KeepLargeBuffersInHeap();
  const int products = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() / fmt::format("halvo-storage-bench-{}", ::getpid());
  fs::create_directories(root);
  if (logged) {
    // The program's own logger configuration, as a run has it.
    halvo::startup::InitLogger((root / "log" / "Halvo").wstring(), false);
  }
  const fs::path policyFile = root / "policy.json";
  {
    std::ofstream out(policyFile, std::ios::binary);
    WritePolicy(products, out);
  }
  state.counters["json_MB"] = static_cast<double>(fs::file_size(policyFile)) / 1e6;
  auto paths = std::make_shared<halvo::HalvoPaths>((root / "bin" / "halvo").wstring(), L"", (root / "pd").wstring());
  std::size_t patchCount = 0;
  for (auto _ : state) {
    auto builder = halvo::db_builder::MakeDBBuilder(paths->PatchingDbPath());
    if (!builder->CreateDatabase() || !builder->ImportPolicyFromFile(policyFile.string(), kDivision)) {
      state.SkipWithError("import failed");
      break;
    }
    auto storage = halvo::parameters_storage::MakeParametersStorage(
        halvo::db_local_storage::MakeDBLocalStorage(paths->PatchingDbPath()), kDivision, paths, false);
    const auto& result = storage->GetSoftwarePolicy();
    if (result.error.code != 0) {
      state.SkipWithError(result.error.message.c_str());
      break;
    }
    patchCount = result.policy.GetProvider(1).size() + result.policy.GetProvider(2).size() +
                 result.policy.GetProvider(3).size();
    benchmark::DoNotOptimize(patchCount);
  }
  state.counters["patches"] = static_cast<double>(patchCount);
  state.counters["peak_RSS_MB"] = halvo::bench::PeakRssMiB();
  if (logged) halvo::Logger::Instance().Stop();
  fs::remove_all(root);
}

void PolicyImportAndReadBack(benchmark::State& state) { ImportAndReadBack(state, false); }
void PolicyImportAndReadBackLogged(benchmark::State& state) { ImportAndReadBack(state, true); }

BENCHMARK(PolicyImportAndReadBack)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(PolicyImportAndReadBackLogged)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
