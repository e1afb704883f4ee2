// The masking of URL credentials that every log line passes, over the largest texts a run logs:
// an outside component's answer of up to 100 MB, and the compact policy line of the 20 MB and
// 80 MB policies (as generated, and with a URL with credentials and a mail address in every
// patch, so that every rule has work); and over texts of nothing but credentials, the most
// masking a text can ask for: "//a@" over and over (each masked as "//***:***@", so the masked
// text is 2.5 times as long) and a 22-byte URL with credentials and its blank over and over.
// Each text is masked at two sizes; the time per byte of the larger over that of the smaller
// shows that the pass stays linear. The larger is masked once more in a process of its own
// (halvo_masking_peak), for the memory the masking takes.
//
// Counters (times the best of kRounds runs each; memory in MiB, the larger text):
//   <text>_MB_small, <text>_MB_large                       the two sizes, in MB
//   <text>_ns_per_byte_small, <text>_ns_per_byte_large     time per byte at each size
//   <text>_ms_large                                        the larger text's masking, in ms
//   <text>_ratio                                           large over small (goal: at most 1.5)
//   <text>_peak_mb                                         that process's peak over its memory
//                                                          before it read the text
//   <text>_text_mb, <text>_result_mb                       the text, its masked text (0: nothing
//                                                          to mask)
//   <text>_over_text_and_result_mb                         peak less text and masked text (goal:
//                                                          at most 16)
//   goal_met                                               1 when every ratio and every memory
//                                                          figure meets its goal
// Run: halvo_bench --benchmark_filter=MaskingStaysLinear
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utility/string_utils.h"
#include "support/policy_generator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;
// Four times the text takes at most 1.5 times as long per byte; a pass that grew with the square
// of the size would take four times as long per byte. The margin is for the machine's noise on
// passes of a few milliseconds.
constexpr double kLinearGoal = 1.5;
// Masking a text takes no more memory than the text and its masked text together and this: room
// for the allocator and the pass's own small needs, none of which may grow with the text.
constexpr double kMemoryMarginMiB = 16;
constexpr double kBytesPerMiB = 1024.0 * 1024.0;

// An answer of the shape the engines log: compact JSON, one installer object per product, each
// with a URL with credentials and texts with blanks; about size bytes.
std::string Answer(std::size_t size) {
  std::string text = R"({"result":{"code":0,"products":[)";
  for (int i = 0; text.size() < size; ++i) {
    if (i != 0) text += ',';
    text += fmt::format(
        R"({{"id":{},"name":"Vendor {} Product {}","url":"https://user:Pa55word@cdn{}.example.com/files/{}/setup.exe",)"
        R"("sha256":"{:064x}","notes":"see http://docs.example.com/p/{} or mail support@vendor{}.example"}})",
        i, i % 500, i, i % 7, i, i, i, i % 500);
  }
  text += "]}}";
  return text;
}

// The policy's log line as the program writes it: the generated policy as compact text (as
// dump() gives it), optionally with a URL with credentials and a mail address in every patch.
std::string PolicyLine(int products, halvo::test::PatchCredentials credentials) {
  std::ostringstream out;
  halvo::test::WritePolicy(products, out, credentials);
  return "Patch Policy: " + nlohmann::json::parse(out.str()).dump();
}

// The unit over and over, as many whole times as fit in size bytes.
std::string Repeated(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < size / unit.size(); ++i) text.append(unit);
  return text;
}

// Scheme-relative user information with no host: masked as "//***:***@".
constexpr std::string_view kBareUserInformation = "//a@";
// A URL with credentials and the blank behind it: 22 bytes.
constexpr std::string_view kUrlWithCredentials = "http://u:p@h.example/ ";

// Larger than any processor cache: written over before each run, so that every text is read from
// memory, the smaller as the larger.
constexpr std::size_t kCacheEvictionBytes = std::size_t{256} << 20;

void EvictCaches() {
  static std::vector<char> buffer(kCacheEvictionBytes);
  static char value = 0;
  std::fill(buffer.begin(), buffer.end(), ++value);
  benchmark::DoNotOptimize(buffer.data());
  benchmark::ClobberMemory();
}

// Nanoseconds per byte of masking the text, the best of kRounds runs: the machine's noise (and
// the fresh pages of the masked copy, which this machine's virtual memory makes costly) only ever
// adds to a run.
double NsPerByte(const std::string& text) {
  std::vector<double> rounds;
  for (int i = 0; i < kRounds; ++i) {
    EvictCaches();
    const auto start = std::chrono::steady_clock::now();
    auto masked = halvo::string_utils::MaskUrlCredentialsIfAny(text);
    benchmark::DoNotOptimize(masked);
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    rounds.push_back(took.count() / static_cast<double>(text.size()));
  }
  return *std::min_element(rounds.begin(), rounds.end());
}

// What the masking of a text took, in bytes, from a process of its own.
struct MaskingMemory {
  bool ok = false;
  double peak = 0;  // the process's peak over its memory before it read the text
  double text = 0;
  double result = 0;
};

// Masks the text in a process of its own (bench/runner/masking_peak.cpp), which reads it from a
// file: its peak is of this text alone, whatever this process holds or has held.
MaskingMemory MeasureMasking(const std::string& text) {
  const fs::path folder = fs::temp_directory_path();
  const fs::path textFile = folder / fmt::format("halvo-masking-bench-text-{}", ::getpid());
  const fs::path report = folder / fmt::format("halvo-masking-bench-report-{}", ::getpid());
  MaskingMemory memory;
  if (!(std::ofstream(textFile, std::ios::binary) << text)) return memory;
  const std::string program = HALVO_MASKING_PEAK_PATH;
  const std::string textPath = textFile.string();
  const std::string reportPath = report.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(textPath.c_str()),
                  const_cast<char*>(reportPath.c_str()), nullptr};
  pid_t pid = -1;
  int status = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    long beforeKiB = 0;
    long peakKiB = 0;
    std::size_t textBytes = 0;
    std::size_t resultBytes = 0;
    std::ifstream read(report);
    memory.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                static_cast<bool>(read >> beforeKiB >> peakKiB >> textBytes >> resultBytes) && textBytes == text.size();
    memory.peak = static_cast<double>(peakKiB - beforeKiB) * 1024.0;
    memory.text = static_cast<double>(textBytes);
    memory.result = static_cast<double>(resultBytes);
  }
  std::error_code ignored;
  fs::remove(textFile, ignored);
  fs::remove(report, ignored);
  return memory;
}

void MaskingStaysLinear(benchmark::State& state) {
  using halvo::test::PatchCredentials;
  // Each text made when it is measured, so that this process holds one at a time.
  struct Text {
    const char* name;
    std::function<std::string()> small;
    std::function<std::string()> large;
  };
  const std::vector<Text> texts = {
      {"answer", [] { return Answer(25u << 20); }, [] { return Answer(100u << 20); }},
      {"policy", [] { return PolicyLine(10'000, PatchCredentials::kNone); },
       [] { return PolicyLine(40'000, PatchCredentials::kNone); }},
      {"policy_with_urls", [] { return PolicyLine(10'000, PatchCredentials::kInEveryPatch); },
       [] { return PolicyLine(40'000, PatchCredentials::kInEveryPatch); }},
      {"userinfo_every_4_bytes", [] { return Repeated(kBareUserInformation, 25u << 20); },
       [] { return Repeated(kBareUserInformation, 100u << 20); }},
      {"url_every_22_bytes", [] { return Repeated(kUrlWithCredentials, 25u << 20); },
       [] { return Repeated(kUrlWithCredentials, 100u << 20); }},
  };
  bool goalMet = true;
  for (auto _ : state) {
    for (const auto& text : texts) {
      double small = 0;
      double smallSize = 0;
      {
        const std::string smallText = text.small();
        small = NsPerByte(smallText);
        smallSize = static_cast<double>(smallText.size());
      }
      const std::string largeText = text.large();
      const double large = NsPerByte(largeText);
      const double largeSize = static_cast<double>(largeText.size());
      state.counters[fmt::format("{}_MB_small", text.name)] = smallSize / 1e6;
      state.counters[fmt::format("{}_MB_large", text.name)] = largeSize / 1e6;
      state.counters[fmt::format("{}_ns_per_byte_small", text.name)] = small;
      state.counters[fmt::format("{}_ns_per_byte_large", text.name)] = large;
      state.counters[fmt::format("{}_ms_large", text.name)] = large * largeSize / 1e6;
      state.counters[fmt::format("{}_ratio", text.name)] = large / small;
      if (large / small > kLinearGoal) goalMet = false;

      const MaskingMemory memory = MeasureMasking(largeText);
      if (!memory.ok) {
        state.SkipWithError("the masking's memory could not be measured");
        return;
      }
      const double overMiB = (memory.peak - memory.text - memory.result) / kBytesPerMiB;
      state.counters[fmt::format("{}_peak_mb", text.name)] = memory.peak / kBytesPerMiB;
      state.counters[fmt::format("{}_text_mb", text.name)] = memory.text / kBytesPerMiB;
      state.counters[fmt::format("{}_result_mb", text.name)] = memory.result / kBytesPerMiB;
      state.counters[fmt::format("{}_over_text_and_result_mb", text.name)] = overMiB;
      if (overMiB > kMemoryMarginMiB) goalMet = false;
    }
  }
  state.counters["goal_met"] = goalMet ? 1 : 0;
}

BENCHMARK(MaskingStaysLinear)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
