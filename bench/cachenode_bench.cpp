// Fetches a 1 GiB file from a loopback cache node (HTTPS, pinned key) with SHA-256
// verification, and in the same run the same request with `curl -o` followed by
// `openssl dgst -sha256` of the file (which reads it in 8 KiB pieces), the two interleaved
// round by round with the order alternating. Counters: throughput of each in MB/s, the ratio
// (client / curl+openssl, goal >= 0.9) and the process's peak resident memory in MB
// (goal < 64; the server streams its body without holding it). One size per process:
//   halvo_bench --benchmark_filter=CacheNodeFetch
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "common/downloaders/cachenode/download_session.h"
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

double Seconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}


void CacheNodeFetch(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / fmt::format("halvo-cachenode-bench-{}", ::getpid());
  fs::create_directories(folder);
  const PemIdentity identity = MakeSelfSignedCertificate("bench cache node");
  TestHttpServer node(TestHttpServer::Options{.address = "127.0.0.2", .tls = identity});
  node.SetInterceptor([](const RecordedRequest&) { return std::optional(ScriptedResponse::Generated(kFetchedSize)); });
  const std::string pin = "sha256//" + SpkiSha256Base64(identity.certPem);
  const std::string expected = GeneratedSha256(kFetchedSize);
  cachenode::SetListener(node.Address(), node.Port(), pin, 0);
  // Curl's own output file and the client's destination.
  const fs::path curlFile = folder / "curl.bin";
  const fs::path clientFile = folder / "client.bin";
  const std::string command = fmt::format(
      "curl -sS -k --noproxy '*' --pinnedpubkey '{}' -H 'url: {}' -H 'sha: {}' -o '{}' https://{}:{}/ && "
      "openssl dgst -sha256 '{}' > /dev/null",
      pin, kVendorUrl, expected, curlFile.string(), node.Address(), node.Port(), curlFile.string());

  double clientSeconds = 0;
  double pairSeconds = 0;
  bool failed = false;
  const auto fetchWithClient = [&] {
    fs::remove(clientFile);
    const auto start = std::chrono::steady_clock::now();
    const auto result = cachenode::DownloadFromListeners(kVendorUrl, expected, clientFile.string(), false, true, false, "");
    const double seconds = Seconds(std::chrono::steady_clock::now() - start);
    if (!result.success || result.shaValidation != cachenode::kShaMatched) failed = true;
    return seconds;
  };
  const auto fetchWithPair = [&] {
    fs::remove(curlFile);
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) failed = true;
    return Seconds(std::chrono::steady_clock::now() - start);
  };
  int round = 0;
  for (auto _ : state) {
    double clientTime = 0;
    if (round++ % 2 == 0) {
      clientTime = fetchWithClient();
      pairSeconds += fetchWithPair();
    } else {
      pairSeconds += fetchWithPair();
      clientTime = fetchWithClient();
    }
    clientSeconds += clientTime;
    state.SetIterationTime(clientTime);
  }
  if (failed) state.SkipWithError("a transfer failed");
  const double megabytes = static_cast<double>(kFetchedSize) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["client_MBps"] = megabytes / clientSeconds;
  state.counters["curl_openssl_MBps"] = megabytes / pairSeconds;
  state.counters["ratio"] = pairSeconds / clientSeconds;
  state.counters["peak_rss_MB"] = halvo::bench::PeakRssMiB();
  state.SetBytesProcessed(static_cast<std::int64_t>(kFetchedSize) * state.iterations());
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(CacheNodeFetch)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace halvo
