// A 1 GiB installer fetched over HTTPS from a loopback vendor server and checked against its
// SHA-256: by CurlHttpClient, and by the `curl -o FILE` command followed by
// `openssl dgst -sha256 FILE` on the same URL in the same run, the two interleaved fetch by
// fetch. The client should reach at least 0.9 of the pair's throughput and stay under 64 MB of
// peak memory whatever the size. `openssl dgst` reads the file in 8 KiB pieces, so the pair's
// figure is that of its own read size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/downloaders/curl_http_client.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using halvo::test::ScriptedResponse;
using halvo::test::TestHttpServer;

constexpr std::uint64_t kDownloadSize = 1ull << 30;
constexpr const char* kFilePath = "/installer.bin";
// Fetches of each side; each round makes one of each.
constexpr int kDownloadRounds = 3;

// The process's peak once the client's fetches are done.
double peakAfterClientRuns = 0;

// The vendor server, its CA bundle laid out as the agent ships it, and a download folder; all
// removed when the program ends.
class VendorSetup {
 public:
  static VendorSetup& Get() {
    static VendorSetup setup;
    return setup;
  }
  ~VendorSetup() {
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Url() const { return server_->Url(kFilePath); }
  const fs::path& Install() const { return install_; }
  const fs::path& Downloads() const { return downloads_; }
  fs::path CaFile() const { return install_ / "curl-ca-bundle.crt"; }
  const std::string& Sha256() const { return sha256_; }

 private:
  VendorSetup()
      : root_(fs::temp_directory_path() / ("halvo-download-bench-" + std::to_string(::getpid()))),
        install_(root_ / "install"),
        downloads_(root_ / "downloads") {
    const auto pki = halvo::test::TestPki::Make();
    halvo::test::WritePem(CaFile(), pki.ca.certPem);
    fs::create_directories(downloads_);
    server_ = std::make_unique<TestHttpServer>(TestHttpServer::Options::Https(pki.server, "127.0.0.1"));
    server_->SetRoute(kFilePath, ScriptedResponse::Generated(kDownloadSize));
    sha256_ = halvo::test::GeneratedSha256(kDownloadSize);
  }

  fs::path root_;
  fs::path install_;
  fs::path downloads_;
  std::unique_ptr<TestHttpServer> server_;
  std::string sha256_;
};

// Runs a program with its arguments (no shell), its output discarded; its exit status.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


// The command pair's fetch: curl, then the digest of its file.
bool FetchWithCurlThenOpenssl(const VendorSetup& setup, const fs::path& file) {
  const bool ok = Run({"curl", "-s", "-f", "--noproxy", "*", "--cacert", setup.CaFile().string(), "-o", file.string(),
                       setup.Url()}) == 0 &&
                  Run({"openssl", "dgst", "-sha256", file.string()}) == 0;
  fs::remove(file);
  return ok;
}

bool FetchWithClient(const VendorSetup& setup, halvo::CurlHttpClient& client) {
  const auto result = client.Download(setup.Url(), setup.Downloads(), setup.Sha256(), "", "", 0);
  fs::remove(setup.Downloads() / result.file_name);
  return result.success && result.sha256_matches;
}

double SecondsOf(const std::function<bool()>& fetch, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = fetch() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides' fetches, made once for both benchmarks and interleaved round by round with the
// order alternating, so that a change in the machine's load falls on both alike.
struct Rounds {
  std::vector<double> client;
  std::vector<double> pair;
  bool ok = true;
};

const Rounds& InterleavedRounds() {
  static const Rounds rounds = [] {
    Rounds made;
    auto& setup = VendorSetup::Get();
    halvo::CurlHttpClient client(setup.Install().string(), std::nullopt);
    const fs::path file = setup.Downloads() / "curl-cli.bin";
    const auto clientFetch = [&] { return FetchWithClient(setup, client); };
    const auto pairFetch = [&] { return FetchWithCurlThenOpenssl(setup, file); };
    for (int round = 0; round < kDownloadRounds; ++round) {
      if (round % 2 == 0) {
        made.pair.push_back(SecondsOf(pairFetch, made.ok));
        made.client.push_back(SecondsOf(clientFetch, made.ok));
      } else {
        made.client.push_back(SecondsOf(clientFetch, made.ok));
        made.pair.push_back(SecondsOf(pairFetch, made.ok));
      }
    }
    // Peak of the whole process: the loopback server's buffers are included.
    peakAfterClientRuns = halvo::bench::PeakRssMiB();
    return made;
  }();
  return rounds;
}

// Reports one side's rounds as the benchmark's iterations.
void ReportRounds(benchmark::State& state, const std::vector<double>& seconds, bool ok) {
  if (!ok) state.SkipWithError("a fetch failed or its digest differs");
  std::size_t round = 0;
  for (auto _ : state) state.SetIterationTime(seconds[round++ % seconds.size()]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDownloadSize));
}

double Sum(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

void BM_CurlCommandThenOpensslDgst(benchmark::State& state) {
  const auto& rounds = InterleavedRounds();
  ReportRounds(state, rounds.pair, rounds.ok);
}

void BM_CurlHttpClientWithSha256(benchmark::State& state) {
  const auto& rounds = InterleavedRounds();
  ReportRounds(state, rounds.client, rounds.ok);
  state.counters["peak_rss_mb"] = peakAfterClientRuns;
  // `openssl dgst` reads its file in 8 KiB pieces; the client hashes the bytes as they arrive.
  state.counters["throughput_vs_curl_openssl"] = Sum(rounds.pair) / Sum(rounds.client);
}

}  // namespace

BENCHMARK(BM_CurlCommandThenOpensslDgst)->Iterations(kDownloadRounds)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CurlHttpClientWithSha256)->Iterations(kDownloadRounds)->Unit(benchmark::kMillisecond)->UseManualTime();
