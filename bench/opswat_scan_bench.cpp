// A scan of 5,000 OPSWAT policy patches through the real engine and SDK bridge, against the SDK
// stand-in answering at once. Reports, beside the whole scan's time, the engine's own time per
// scan and per patch (the scan's time less the time spent inside the stand-in's entry points)
// and the peak memory of the process. Goal: the whole scan under 1 s and 100 MB.
//   halvo_bench --benchmark_filter='OpswatScan'
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "../tests/fakes/fake_patch_services.h"
#include "../tests/fakes/fake_system_info_getter.h"
#include "cli/halvo_paths.h"
#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/utility/ruler.h"
#include "patchers/opswat/opswat_paths.h"
#include "patchers/opswat/opswat_patcher_adaptor.h"
#include "patchers/shared/office365/office365_patcher_interface.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// No Office 365 installation: every answer at once, nothing recorded, so that the scan's time
// holds no work of the benchmark's own (the tests' fake keeps a copy of every patch it is asked
// about).
class NoOffice365 : public IOffice365Patcher {
 public:
  bool IsOffice365Patch(const Patch&) override { return false; }
  int GetCustomHandlingMode() override { return static_cast<int>(Office365HandlingMode::Skip); }
  bool Apply(const Patch&, std::int64_t, bool, bool&) override { return false; }
  bool IsWaitingForReboot(const Patch&) override { return false; }
};

void OpswatScan(benchmark::State& state) {
  const int patchCount = static_cast<int>(state.range(0));
  const fs::path root = fs::temp_directory_path() / fmt::format("halvo-opswat-bench-{}", ::getpid());
  fs::create_directories(root);
  ::setenv("HALVO_SYSTEM_DRIVE", root.c_str(), 1);
  startup::InitLogger((root / "logs" / "kelto_halvo.log").wstring(), false);
  opswat_paths::testing::ResetCache();
  const auto agentRoot = root / "ProgramData/KeltoRMMAgent";
  const auto content = agentRoot / "components/app-patching-ops/content";
  fs::create_directories(content / "lib");
  fs::create_directories(content / "data");
  fs::copy_file(HALVO_WAAPI_STANDIN_PATH, content / "lib/libwaapi.dll", fs::copy_options::overwrite_existing);
  std::ofstream(content / "data/v2mod-vuln-oft.dat") << "vmod";
  std::ofstream(content / "data/patch.dat") << "patches";
  // Every third product is missing its patch, every fifth is not installed.
  std::ofstream(content / "data/standin-scenario.json") << json{
      {"record", false},
      {"rules", json::array({
          {{"match", {{"method", 50300}}}, {"patch_id_from_signature", true},
           {"answer", {{"result", {{"expected_sha256", "ab"}}}}}},
          {{"match", {{"method", 109}}}, {"answer", {{"result", {{"detected_product", {{"sig_name", "Product"}}}}}}}},
          {{"match", {{"method", 50500}}}, {"answer", {{"result", {{"is_current", false}}}}}},
          {{"match", {{"method", 100}}}, {"answer", {{"result", {{"version", "1.0.0"}}}}}},
      })}}.dump();

  PolicyPatchMap patches;
  for (int i = 1; i <= patchCount; ++i) {
    Patch patch;
    patch.id = fmt::format("patch-{:05}", i);
    patch.title = fmt::format("Product {} 2.0", i);
    patch.libraryPatchId = std::to_string(i);
    patch.type = static_cast<int>(PatchType::Patch);
    patch.availableVersion = "2.0";
    patch.releaseDate = "2024-05-01";
    patch.signatures = {{i, i % 2 == 0}};
    patches.emplace(patch.id, std::move(patch));
  }

  auto paths = std::make_shared<HalvoPaths>((agentRoot / "halvo").wstring(), (root / "agent").wstring(),
                                            agentRoot.wstring());
  std::chrono::nanoseconds scanTime{0};
  std::size_t entries = 0;
  {
    auto engine = opswat_patcher_adaptor::MakeOpswatPatcherAdaptor(
        ruler::MakeRuler(), std::make_shared<test::FakeSettings>(), std::make_shared<test::FakeSystemInfoGetter>(),
        paths, false, std::make_shared<test::FakePreDownloadCache>(), std::make_shared<NoOffice365>());
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const auto result = engine->Scan(patches);
      scanTime += std::chrono::steady_clock::now() - start;
      if (result.code != 0) state.SkipWithError(result.message.c_str());
      entries = result.payload.size();
      benchmark::DoNotOptimize(result);
    }
  }
  // The bridge tore the SDK down with the engine; the stand-in wrote its own time then.
  const auto counts = json::parse(std::ifstream(content / "data/standin-allocations.json"));
  const double standinNs = counts.value("busy_ns", 0.0);
  const double iterations = static_cast<double>(state.iterations());
  const double engineNs = static_cast<double>(scanTime.count()) - standinNs;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["engine_ms_per_scan"] = engineNs / iterations / 1e6;
  state.counters["engine_us_per_patch"] = engineNs / iterations / patchCount / 1000.0;
  state.counters["standin_ms_per_scan"] = standinNs / iterations / 1e6;
  state.counters["scan_ms"] = static_cast<double>(scanTime.count()) / iterations / 1e6;
  state.counters["peak_rss_MiB"] = halvo::bench::PeakRssMiB();
  state.counters["buffers_not_freed"] = counts.value("allocated", 0.0) - counts.value("freed", 0.0);
  Logger::Instance().Stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

BENCHMARK(OpswatScan)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvo
