// Fetches a 1 GiB file from a loopback cache node (HTTPS, pinned key) with SHA-256
// verification, against the curl command line making the same request in the same run
// (download_bench_support.h): `curl -o FILE`, the receive-and-write ceiling; `curl -o
// /dev/null`, receive only; and `curl -o FILE` then `openssl dgst -sha256`. The sides are
// interleaved round by round, the starting side moving on each round; the figures are the
// medians. Counters: each side's rate in MB/s, the client against each (goal against
// `curl -o FILE`: at least 0.95) and the process's peak resident memory in MB (goal < 64; the
// server streams its body without holding it). The program's logger writes into the
// benchmark's folder. One size per process:
//   halvo_bench --benchmark_filter=CacheNodeFetch
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "common/downloaders/cachenode/download_session.h"
#include "download_bench_support.h"
#include "common/logger/logger.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using test::GeneratedSha256;
using test::MakeSelfSignedCertificate;
using test::PemIdentity;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::SpkiSha256Base64;
using test::TestHttpServer;

constexpr std::uint64_t kFetchedSize = 1ULL << 30;
constexpr const char* kVendorUrl = "https://vendor.example/big.bin";
// Rounds of all sides; odd, so that the median is one of the runs.
constexpr int kFetchRounds = 5;

void CacheNodeFetch(benchmark::State& state) {
  const fs::path folder = bench::BenchFolder("cachenode", false);
  const PemIdentity identity = MakeSelfSignedCertificate("bench cache node");
  bench::InterleavedTimes times;
  std::vector<bench::Side> sides;
  {
    TestHttpServer node(TestHttpServer::Options{.address = "127.0.0.2", .tls = identity});
    node.SetInterceptor([](const RecordedRequest&) { return std::optional(ScriptedResponse::Generated(kFetchedSize)); });
    const std::string pin = "sha256//" + SpkiSha256Base64(identity.certPem);
    const std::string expected = GeneratedSha256(kFetchedSize);
    cachenode::SetListener(node.Address(), node.Port(), pin, 0);
    const fs::path clientFile = folder / "client.bin";
    sides.push_back({"client", [&] {
                       fs::remove(clientFile);
                       const auto result =
                           cachenode::DownloadFromListeners(kVendorUrl, expected, clientFile.string(), false, true, false, "");
                       fs::remove(clientFile);
                       return result.success && result.shaValidation == cachenode::kShaMatched;
                     }});
    const std::vector<std::string> request = {"curl", "-sS", "-k", "--noproxy", "*", "--pinnedpubkey", pin,
                                              "-H", fmt::format("url: {}", kVendorUrl), "-H", "sha: " + expected,
                                              fmt::format("https://{}:{}/", node.Address(), node.Port())};
    for (auto& side : bench::CurlSides(request, folder / "curl.bin")) sides.push_back(std::move(side));
    times = bench::RunInterleaved(sides, kFetchRounds);
  }
  const double peak = bench::PeakRssMiB();
  if (!times.ok) state.SkipWithError("a transfer failed");
  std::size_t round = 0;
  for (auto _ : state) state.SetIterationTime(times.seconds[0][round++ % times.seconds[0].size()]);
  state.SetBytesProcessed(static_cast<std::int64_t>(kFetchedSize) * state.iterations());
  bench::ReportRates(state, sides, times, static_cast<double>(kFetchedSize) / 1e6);
  state.counters["peak_rss_MB"] = peak;
  bench::FinishBenchFolder(folder);
}
BENCHMARK(CacheNodeFetch)->UseManualTime()->Iterations(kFetchRounds)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace halvo
