// FileSha256 against OpenSSL's one-shot digest of the same bytes in memory, the two
// interleaved run by run (the side that starts alternating) in one benchmark, so that the
// machine's load falls on both alike. The file digest pays for the reads on top of the hashing;
// goal: at least 0.95 of the in-memory rate (file_vs_openssl, over the medians of wall time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/utility/sha256_validator.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestedFileSize = 256u * 1024 * 1024;

// The 256 MiB file in a fresh temporary folder, removed when the program ends.
class BenchFile {
 public:
  static const BenchFile& Get() {
    static const BenchFile file;
    return file;
  }
  const fs::path& Path() const { return path_; }
  const std::vector<char>& Bytes() const { return bytes_; }

  ~BenchFile() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  BenchFile()
      : folder_(fs::temp_directory_path() / ("halvo-sha256-bench-" + std::to_string(::getpid()))),
        path_(folder_ / "installer.bin"),
        bytes_(kDigestedFileSize) {
    std::mt19937_64 generator(42);
    for (std::size_t i = 0; i + 8 <= bytes_.size(); i += 8) {
      const std::uint64_t value = generator();
      std::memcpy(bytes_.data() + i, &value, 8);
    }
    fs::create_directories(folder_);
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path_.string());
  }

  fs::path folder_;
  fs::path path_;
  std::vector<char> bytes_;
};

// Runs of each side; odd, so that the median is one of the runs.
constexpr int kDigestRounds = 9;

void BM_FileSha256(benchmark::State& state) {
  const auto& file = BenchFile::Get();
  const auto& bytes = file.Bytes();
  // FileSha256 first: the counters name the first side the client.
  const std::vector<halvo::bench::Side> sides = {
      {"file_sha256",
       [&] { return halvo::sha256_validator::FileSha256(file.Path()).size() == 64; }},
      {"openssl_in_memory",
       [&] {
         unsigned char digest[EVP_MAX_MD_SIZE];
         unsigned int length = 0;
         const bool ok = EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) == 1;
         benchmark::DoNotOptimize(digest);
         return ok;
       }},
  };
  const auto times = halvo::bench::RunInterleaved(sides, kDigestRounds);
  if (!times.ok) state.SkipWithError("a digest failed");
  std::size_t round = 0;
  for (auto _ : state) state.SetIterationTime(times.seconds[0][round++ % times.seconds[0].size()]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  const double mebibytes = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
  const double fileSeconds = halvo::bench::Median(times.seconds[0]);
  const double opensslSeconds = halvo::bench::Median(times.seconds[1]);
  state.counters["file_MiBps"] = mebibytes / fileSeconds;
  state.counters["openssl_MiBps"] = mebibytes / opensslSeconds;
  state.counters["file_vs_openssl"] = opensslSeconds / fileSeconds;
  state.counters["block_KiB"] = static_cast<double>(halvo::sha256_validator::kFileReadBlockSize) / 1024;
}

BENCHMARK(BM_FileSha256)->Iterations(kDigestRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
