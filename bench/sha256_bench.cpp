// FileSha256 against OpenSSL's one-shot digest of the same bytes in memory: the
// file digest pays for the reads on top of the hashing and should stay within
// a few percent of the in-memory figure. bytes_per_second is the library's rate over
// processor time; wall_MiBps, over wall time, is what a user waits for (the reads' waits
// count there and not in processor time).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utility/sha256_validator.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestedFileSize = 256u * 1024 * 1024;

// Wall time of the whole timed loop, for a rate beside the library's processor-time one.
class WallClock {
 public:
  void Report(benchmark::State& state, std::size_t bytesPerIteration) const {
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start_;
    if (state.iterations() == 0 || spent.count() <= 0) return;
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration);
    state.counters["wall_MiBps"] = bytes / spent.count() / (1024.0 * 1024.0);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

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

void BM_OpenSslSha256InMemory(benchmark::State& state) {
  const auto& bytes = BenchFile::Get().Bytes();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const WallClock wall;
  for (auto _ : state) {
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  wall.Report(state, bytes.size());
}

void BM_FileSha256(benchmark::State& state) {
  const auto& file = BenchFile::Get();
  const WallClock wall;
  for (auto _ : state) {
    auto digest = halvo::sha256_validator::FileSha256(file.Path());
    if (digest.size() != 64) {
      state.SkipWithError("FileSha256 gave no digest");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.Bytes().size()));
  wall.Report(state, file.Bytes().size());
  state.counters["block_KiB"] = static_cast<double>(halvo::sha256_validator::kFileReadBlockSize) / 1024;
}

BENCHMARK(BM_OpenSslSha256InMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FileSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
