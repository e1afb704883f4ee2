// A 1 GiB installer fetched over HTTPS from a loopback vendor server and checked against its
// SHA-256: by CurlHttpClient, and by the `curl -o FILE` command followed by
// `openssl dgst -sha256 FILE` on the same URL in the same run. The client should reach at
// least 0.9 of the pair's throughput and stay under 64 MB of peak memory whatever the size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr const char* kFilePath = "/installer.bin";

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
    server_->SetRoute(kFilePath, ScriptedResponse::Generated(kFileSize));
    sha256_ = halvo::test::GeneratedSha256(kFileSize);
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


// Seconds per fetch of the command pair, kept for the client's ratio.
std::optional<double> pairSecondsPerFetch;

void BM_CurlCommandThenOpensslDgst(benchmark::State& state) {
  auto& setup = VendorSetup::Get();
  const fs::path file = setup.Downloads() / "curl-cli.bin";
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (Run({"curl", "-s", "-f", "--noproxy", "*", "--cacert", setup.CaFile().string(), "-o", file.string(),
             setup.Url()}) != 0 ||
        Run({"openssl", "dgst", "-sha256", file.string()}) != 0) {
      state.SkipWithError("curl or openssl failed");
      break;
    }
    fs::remove(file);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (state.iterations() > 0) pairSecondsPerFetch = spent.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CurlHttpClientWithSha256(benchmark::State& state) {
  auto& setup = VendorSetup::Get();
  halvo::CurlHttpClient client(setup.Install().string(), std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto result = client.Download(setup.Url(), setup.Downloads(), setup.Sha256(), "", "", 0);
    if (!result.success || !result.sha256_matches) {
      state.SkipWithError("download failed or its digest differs");
      break;
    }
    fs::remove(setup.Downloads() / result.file_name);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  // Peak of the whole process: the loopback server's buffers are included.
  state.counters["peak_rss_mb"] = halvo::bench::PeakRssMiB();
  if (pairSecondsPerFetch && state.iterations() > 0) {
    state.counters["throughput_vs_curl_openssl"] =
        *pairSecondsPerFetch / (spent.count() / static_cast<double>(state.iterations()));
  }
}

}  // namespace

// The pair first: the client's ratio reads its figure.
BENCHMARK(BM_CurlCommandThenOpensslDgst)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlHttpClientWithSha256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
