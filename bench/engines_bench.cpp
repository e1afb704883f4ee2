// The winget and KeltoWPM engines over large answers, with the program's own log file:
// - a winget scan of 20,000 policy patches against a list answer of 20,000 products, through
//   the wrapper-library stand-in (which answers at once);
// - a KeltoWPM scan whose tool report holds 20,000 patches, read from the output file and
//   matched against the policy's 100 KeltoWPM products.
// Run one benchmark per process to read its own peak memory:
//   halvo_bench --benchmark_filter=WingetScan/1/   (the argument: 0 info log, 1 warnings only)
//   halvo_bench --benchmark_filter=KeltoWpmReport/0/
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../tests/fakes/fake_patch_services.h"
#include "bench_support.h"
#include "cli/halvo_paths.h"
#include "cli/startup.h"
#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/utility/file.h"
#include "common/utility/string_utils.h"
#include "patchers/keltowpm/keltowpm_patcher_adaptor.h"
#include "patchers/winget/winget_patcher_adaptor.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWingetProducts = 20'000;
constexpr int kWpmReportPatches = 20'000;
constexpr int kWpmPolicyProducts = 100;

void WingetScan(benchmark::State& state) {
  const auto root = bench::BenchFolder("winget", state.range(0) != 0);
  fs::copy_file(HALVO_WINGET_STANDIN_PATH, root / "WindowsPackageManager.dll");
  json products = json::array();
  PolicyPatchMap patches;
  const char* arches[] = {"x64", "x86", "arm64", "neutral"};
  for (int i = 0; i < kWingetProducts; ++i) {
    const auto id = fmt::format("Vendor{}.Product{}", i % 500, i);
    products.push_back(json{{"id", id},
                            {"installedVersion", fmt::format("{}.{}", i % 7, i % 13)},
                            {"availableVersion", i % 3 == 0 ? std::string() : fmt::format("{}.{}", i % 7 + 1, 0)},
                            {"arch", arches[i % 4]},
                            {"scope", i % 2 ? "machine" : "user"}});
    Patch patch;
    patch.id = fmt::format("{:08x}-winget-{:06}", i * 7919, i);
    patch.productId = fmt::format("prod-{}", i);
    patch.providers = {static_cast<int>(PatchLibrary::Winget)};
    // Every tenth patch is for a package winget does not list.
    patch.libraryPatchId = i % 10 == 9 ? fmt::format("Missing.Product{}", i) : id;
    patch.availableVersion = fmt::format("{}.{}", i % 7 + 1, 0);
    patch.architecture = static_cast<int>(i % 3 == 0 ? Architecture::X64 : Architecture::Unknown);
    patch.type = static_cast<int>(i % 4 == 0 ? PatchType::Installer : PatchType::Patch);
    patches.emplace(patch.id, patch);
  }
  std::ofstream(root / "winget-scenario.json") << json{{"settings", {{"response", json::object()}}},
                                                      {"list", {{"response", {{"products", products}}}}}}
                                                      .dump();
  auto engine = winget_patcher_adaptor::MakeWingetPatcherAdaptor(ruler::MakeRuler(), std::nullopt,
                                                                 root / "WindowsPackageManager.dll");
  engine->Scan(patches);  // the stand-in reads its scenario once
  std::size_t findings = 0;
  for (auto _ : state) {
    const auto result = engine->Scan(patches);
    if (result.code != 0) state.SkipWithError(result.message.c_str());
    findings = result.payload.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
  engine.reset();
  bench::FinishBenchFolder(root);
}

// Writes the prepared report at the output path, as the tool would, and ends with 0.
class ReportingTool final : public IProcessExecuter {
 public:
  explicit ReportingTool(std::string report) : report_(std::move(report)) {}
  int RunPowerShellScript(const std::wstring&, const std::wstring&, const std::vector<std::wstring>&, std::string&,
                          std::string&) override {
    return 0;
  }
  int Execute(const std::vector<std::wstring>& arguments, std::string&, std::string&) override {
    return Execute(arguments);
  }
  int Execute(const std::vector<std::wstring>& arguments) override {
    const fs::path output = string_utils::WideToUtf8(arguments.at(5));
    fs::create_directories(output.parent_path());
    std::ofstream(output, std::ios::trunc) << report_;
    return 0;
  }
  std::vector<ProcessInfo> ListProcesses() override { return {}; }
  tl::expected<std::unique_ptr<ProcessHandle>, StartError> Start(const std::vector<std::wstring>&, int) override {
    return tl::make_unexpected(StartError::UnsupportedRunAs);
  }
  bool HasTimedOut() override { return false; }

 private:
  std::string report_;
};

void KeltoWpmReport(benchmark::State& state) {
  const auto root = bench::BenchFolder("keltowpm", state.range(0) != 0);
  PolicyPatchMap policy;
  for (int i = 0; i < kWpmPolicyProducts; ++i) {
    Patch patch;
    patch.id = fmt::format("ms-product-{}", i);
    patch.productId = patch.id;
    patch.title = fmt::format("Microsoft Component {:03} Suite", i);
    patch.providers = {static_cast<int>(PatchLibrary::KeltoWpm)};
    patch.type = static_cast<int>(PatchType::Patch);
    policy.emplace(patch.id, patch);
  }
  json list = json::array();
  for (int i = 0; i < kWpmReportPatches; ++i) {
    list.push_back(json{{"identifier", fmt::format("{:08x}-kb-{:07}", i * 104729, i)},
                        {"product", i % 20 == 19 ? std::string("Unrelated Product") : fmt::format("Component {:03}", i % kWpmPolicyProducts)},
                        {"name", fmt::format("Security Update KB{:07}", 5000000 + i)},
                        {"severity", i % 3 == 0 ? "Critical" : "Moderate"},
                        {"status", "approved"},
                        {"downloadSize", std::to_string(1024 * (i + 1))},
                        {"rebootExpectation", i % 2 ? "NEVER" : "ALWAYS"},
                        {"publishDate", "2024-06-11"},
                        {"type", "Security"},
                        {"cveNumbers", fmt::format("CVE-2024-{}", 20000 + i)},
                        {"description", "Fixes a security issue in a component."},
                        {"errorCodes", json::array()}});
  }
  auto executer = std::make_shared<ReportingTool>(json{{"patch_scan_report", {{"patch_list", list}}}}.dump());
  auto paths = std::make_shared<HalvoPaths>((root / "halvo").wstring(), (root / "agent").wstring(),
                                            (root / "ProgramData").wstring());
  auto engine = keltowpm_patcher_adaptor::MakePatcherAdaptor(
      file::MakeFile(), std::make_shared<test::FakeSettings>(), std::make_shared<keltowpm::Paths>(paths), executer,
      keltowpm_storage::MakeStorage((root / "ProgramData" / "storage" / "keltormm_patching.db3").wstring()));
  std::size_t findings = 0;
  for (auto _ : state) {
    const auto result = engine->Scan(policy);
    if (result.code != 0) state.SkipWithError(result.message.c_str());
    findings = result.payload.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["peak_rss_MiB"] = bench::PeakRssMiB();
  engine.reset();
  bench::FinishBenchFolder(root);
}

BENCHMARK(WingetScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(KeltoWpmReport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace halvo
