// A 1 GiB installer fetched over HTTPS from a loopback vendor server and checked against its
// SHA-256 by CurlHttpClient, against the curl command line on the same URL in the same run
// (download_bench_support.h): `curl -o FILE`, the receive-and-write ceiling; `curl -o /dev/null`,
// receive only; and `curl -o FILE` followed by `openssl dgst -sha256 FILE`. The sides are
// interleaved round by round, the starting side moving on each round; the figures are the
// medians. Goals: the client at least 0.95 of `curl -o FILE` (client_vs_curl_file), and under
// 64 MB of peak memory whatever the size (run it alone for a clean peak:
// --benchmark_filter=CurlHttpClient). The program's logger writes into the benchmark's folder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/downloaders/curl_http_client.h"
#include "download_bench_support.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"

namespace {

namespace fs = std::filesystem;
using halvo::test::ScriptedResponse;
using halvo::test::TestHttpServer;

constexpr std::uint64_t kDownloadSize = 1ull << 30;
constexpr const char* kFilePath = "/installer.bin";
// Rounds of all sides; odd, so that the median is one of the runs.
constexpr int kDownloadRounds = 5;

void BM_CurlHttpClientWithSha256(benchmark::State& state) {
  const fs::path root = halvo::bench::BenchFolder("download", false);
  const fs::path install = root / "install";
  const fs::path downloads = root / "downloads";
  const fs::path caFile = install / "curl-ca-bundle.crt";
  const auto pki = halvo::test::TestPki::Make();
  halvo::test::WritePem(caFile, pki.ca.certPem);
  fs::create_directories(downloads);
  halvo::bench::InterleavedTimes times;
  std::vector<halvo::bench::Side> sides;
  {
    TestHttpServer server(TestHttpServer::Options::Https(pki.server, "127.0.0.1"));
    server.SetRoute(kFilePath, ScriptedResponse::Generated(kDownloadSize));
    const std::string url = server.Url(kFilePath);
    const std::string sha256 = halvo::test::GeneratedSha256(kDownloadSize);

    halvo::CurlHttpClient client(install.string(), std::nullopt);
    sides.push_back({"client", [&] {
                       const auto result = client.Download(url, downloads, sha256, "", "", 0);
                       fs::remove(downloads / result.file_name);
                       return result.success && result.sha256_matches;
                     }});
    for (auto& side : halvo::bench::CurlSides(
             {"curl", "-s", "-f", "--noproxy", "*", "--cacert", caFile.string(), url}, downloads / "curl-cli.bin")) {
      sides.push_back(std::move(side));
    }
    times = halvo::bench::RunInterleaved(sides, kDownloadRounds);
  }
  // Peak of the whole process: the loopback server's buffers are included.
  const double peak = halvo::bench::PeakRssMiB();
  if (!times.ok) state.SkipWithError("a fetch failed or its digest differs");
  std::size_t round = 0;
  for (auto _ : state) state.SetIterationTime(times.seconds[0][round++ % times.seconds[0].size()]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadSize));
  halvo::bench::ReportRates(state, sides, times, static_cast<double>(kDownloadSize) / 1e6);
  state.counters["peak_rss_MB"] = peak;
  halvo::bench::FinishBenchFolder(root);
}

}  // namespace

BENCHMARK(BM_CurlHttpClientWithSha256)
    ->Iterations(kDownloadRounds)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
