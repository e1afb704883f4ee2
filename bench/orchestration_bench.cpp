// One scan over a fake engine that reports every patch of a 10,000-product policy
// (5 patches each: 50,000 findings with a mix of states, architectures, installer
// rules and ring releases), through selection, approval decision, best-installer choice
// and report building. The second argument chooses the log: 0 the program's own log
// file (every info line written and flushed), 1 the same file taking warnings and errors
// only, which leaves the cost of the orchestration itself. Run one size per process to
// read the peak memory of that size:
//   halvo_bench --benchmark_filter='ScanSelectionAndReports/10000/0/'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "../tests/fakes/fake_patch_services.h"
#include "../tests/fakes/fake_system_info_getter.h"
#include "cli/halvo_paths.h"
#include "cli/use_cases/patch_manager.h"
#include "common/data/patch_types.h"
#include "common/data/software_policy.h"
#include "common/logger/logger.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using patch_types::kCatalog;
using patch_types::kOpswat;

constexpr int kPatchesPerProduct = 5;

// An engine that finds every policy patch it is given. Its findings are prepared
// before each measured scan: the engine's own work is not what is measured here.
class ReportingEngine final : public IPatcher {
 public:
  ListResult List() override { return {}; }
  ScanResult Scan(const PolicyPatchMap&) override { return std::move(prepared); }
  ApplyResult Apply(const std::vector<PatchReportEntry>&) override { return {}; }

  ScanResult prepared;
};

struct Scenario {
  SoftwarePolicy policy;
  ScanResult findings;
  std::unordered_set<std::string> pendingReboot;
};

Patch MakeBenchPatch(int product, int index) {
  Patch patch;
  patch.id = fmt::format("{:08x}-{:04x}-4a1b-9c2d-{:012x}", product, index, product * 7919 + index);
  patch.productId = fmt::format("prod-{:08x}", product);
  patch.providers = {kOpswat};
  patch.libraryPatchId = fmt::format("{}-{}", product, index);
  patch.impact = static_cast<int>(index % 2 ? Impact::Critical : Impact::Recommended);
  patch.availableVersion = fmt::format("{}.{}.{}.{}", product % 100 + index % 2, index, product % 17, product);
  patch.releaseDate = fmt::format("2024-0{}-1{}T00:00:00Z", 1 + index % 9, index % 10);
  patch.versionLinkId = product * 10 + index;
  switch (index) {
    case 0:  // machine-wide x64 installer
    case 1:  // x86 installer
      patch.type = static_cast<int>(PatchType::Installer);
      patch.architecture = static_cast<int>(index == 0 ? Architecture::X64 : Architecture::X86);
      patch.title = fmt::format("Vendor {} Product {} Installer", product % 500, product);
      break;
    case 2:  // per-user x64 installer
      patch.type = static_cast<int>(PatchType::Installer);
      patch.architecture = static_cast<int>(Architecture::X64);
      patch.title = fmt::format("Vendor {} Product {} User", product % 500, product);
      break;
    case 3:  // catalog installer, held by the ring for odd products, Arm64 for every third
      patch.type = static_cast<int>(PatchType::Installer);
      patch.architecture = static_cast<int>(product % 3 == 0 ? Architecture::Arm64 : Architecture::X64);
      patch.providers = {kOpswat, kCatalog};
      patch.title = fmt::format("Vendor {} Product {} Catalog Installer", product % 500, product);
      break;
    default:  // update of the installed product
      patch.type = static_cast<int>(PatchType::Patch);
      patch.architecture = static_cast<int>(Architecture::X64);
      patch.title = fmt::format("Vendor {} Product {} Update", product % 500, product);
      break;
  }
  return patch;
}

int StateOf(int product, int index) {
  if (index == 4) {
    switch (product % 4) {
      case 0: return static_cast<int>(PatchState::Patched);
      case 1: return static_cast<int>(PatchState::NotApplicable);
      default: return static_cast<int>(PatchState::NotPatched);
    }
  }
  return product % 7 == 0 && index == 2 ? static_cast<int>(PatchState::Patched)
                                        : static_cast<int>(PatchState::NotPatched);
}

Scenario MakeScenario(int products) {
  ParsedPolicy parsed;
  ScanResult findings;
  std::unordered_set<std::string> pendingReboot;
  for (int p = 0; p < products; ++p) {
    PolicyProduct product;
    product.productUid = fmt::format("prod-{:08x}", p);
    product.productName = fmt::format("Product {}", p);
    product.vendorName = fmt::format("Vendor {}", p % 500);
    const int install = p % 25 == 0   ? static_cast<int>(InstallRule::NotApplicable)
                        : p % 10 == 0 ? static_cast<int>(InstallRule::Ignore)
                                      : static_cast<int>(InstallRule::Install);
    product.rules = PatchRules{static_cast<int>(ApprovalRule::Auto), static_cast<int>(ApprovalRule::Manual), install};
    if (p % 2 == 0) product.availableForThisRing = {p * 10 + 3};
    for (int i = 0; i < kPatchesPerProduct; ++i) {
      Patch patch = MakeBenchPatch(p, i);
      findings.payload.emplace(patch.id, PatchScanResult(StateOf(p, i), kOpswat, patch, nullptr,
                                                         i == 4 ? fmt::format("{}.0", p % 100) : "",
                                                         patch.releaseDate));
      if (i == 4 && p % 100 == 0) pendingReboot.insert(patch.id);
      product.patches.emplace(patch.id, std::move(patch));
    }
    parsed.products.emplace(product.productUid, std::move(product));
  }
  parsed.overrides.emplace(MakeBenchPatch(1, 0).id, static_cast<int>(ApprovalStatus::Manual));
  PolicyConfig config;
  config.ringSettingsEnabled = true;
  return Scenario{SoftwarePolicy(std::move(parsed), config), std::move(findings), std::move(pendingReboot)};
}


void ScanSelectionAndReports(benchmark::State& state) {
  const int products = static_cast<int>(state.range(0));
  const bool quietLog = state.range(1) != 0;
  const fs::path root = bench::BenchFolder("orchestration", quietLog);

  auto scenario = MakeScenario(products);
  auto storage = std::make_shared<test::FakePatchStorage>();
  storage->pendingReboot = scenario.pendingReboot;
  storage->selfService = std::vector<std::string>{MakeBenchPatch(2, 4).id};
  auto paths = std::make_shared<HalvoPaths>((root / "halvo").wstring(), (root / "agent").wstring(), root.wstring());
  auto engine = std::make_shared<ReportingEngine>();
  PatchManager manager(ProviderMap{{kOpswat, engine}},
                       std::make_shared<test::FakeSystemInfoGetter>(), storage, std::make_shared<test::FakeSettings>(),
                       paths, std::make_shared<test::FakePreDownloadCache>(), false,
                       std::make_shared<test::FakeCookieReporter>());
  std::size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    engine->prepared = scenario.findings;
    state.ResumeTiming();
    const auto outcome = manager.Scan(scenario.policy);
    if (outcome.scanReport.code != 0) state.SkipWithError(outcome.scanReport.message.c_str());
    entries = outcome.scanReport.entries.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.counters["findings"] = static_cast<double>(products * kPatchesPerProduct);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
  bench::FinishBenchFolder(root);
}

BENCHMARK(ScanSelectionAndReports)
    ->Args({10'000, 0})
    ->Args({20'000, 0})
    ->Args({10'000, 1})
    ->Args({20'000, 1})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace halvo
