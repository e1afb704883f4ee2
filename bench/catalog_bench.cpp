// The catalog index: opening a manifest archive of 100,000 index rows and 100,000 small
// definitions, loading the index and looking up every id, against decrypting the same archive
// and reading "index.csv" out of it alone. Goal: loading within 2x of the bare read, lookups
// O(1). Peak memory of each is measured in a child process of its own (wait4's ru_maxrss).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "catalog/catalog_fixture.h"
#include "common/utility/crypto.h"
#include "common/utility/zip_archive.h"
#include "fakes/fake_process_executer.h"
#include "fakes/fake_system_info_getter.h"
#include "patchers/catalog/catalog_paths.h"
#include "patchers/catalog/catalog_sdk.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
namespace fixture = test::catalog_fixture;

constexpr int kRows = 100'000;

std::string Id(int i) { return fmt::format("{:08x}-0003-4a1b-9c2d-{:012x}", i, i * 7919); }

// A data root holding the generated catalog, made once for the whole run.
const fs::path& DataRoot() {
  static const fs::path root = [] {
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

// Peak resident size in MB of a child that runs the work once.
double ChildPeakMb(const std::function<std::size_t()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    benchmark::DoNotOptimize(work());
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CatalogManifestBareDecryptAndUnzip(benchmark::State& state) {
  DataRoot();
  for (auto _ : state) benchmark::DoNotOptimize(BareRead());
  state.counters["peak_rss_mb"] = ChildPeakMb(BareRead);
}

void BM_CatalogIndexLoadAndLookUpEveryId(benchmark::State& state) {
  DataRoot();
  std::size_t found = 0;
  for (auto _ : state) found = LoadAndLookUp();
  state.counters["ids_found"] = static_cast<double>(found);
  state.counters["peak_rss_mb"] = ChildPeakMb(LoadAndLookUp);
}

BENCHMARK(BM_CatalogManifestBareDecryptAndUnzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogIndexLoadAndLookUpEveryId)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvo
