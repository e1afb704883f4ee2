// The masking of URL credentials that every log line passes, over the largest texts a run logs:
// an outside component's answer of up to 100 MB, and the compact policy line of the 20 MB and
// 80 MB policies (as generated, and with a URL with credentials and a mail address in every
// patch, so that every rule has work). Each text is masked at two sizes; the time per byte of the
// larger over that of the smaller shows that the pass stays linear.
//
// Counters (the best of kRounds runs each):
//   <text>_ns_per_byte_small, <text>_ns_per_byte_large   time per byte at each size
//   <text>_ms_large                                        the larger text's masking, in ms
//   <text>_ratio                                           large over small (goal: at most 1.5)
//   goal_met                                               1 when every ratio meets the goal
// Run: halvo_bench --benchmark_filter=MaskingStaysLinear
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utility/string_utils.h"
#include "support/policy_generator.h"

namespace {

constexpr int kRounds = 7;
// Four times the text takes at most 1.5 times as long per byte; a pass that grew with the square
// of the size would take four times as long per byte. The margin is for the machine's noise on
// passes of a few milliseconds.
constexpr double kLinearGoal = 1.5;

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

// The policy's log line: the generated policy as compact text, optionally with a URL with
// credentials and a mail address beside every patch's title.
std::string PolicyLine(int products, bool withCredentials) {
  std::ostringstream out;
  halvo::test::WritePolicy(products, out);
  std::string line = "Patch Policy: " + nlohmann::json::parse(out.str()).dump();
  if (!withCredentials) return line;
  std::string marked;
  marked.reserve(line.size() * 2);
  const std::string title = R"("title":")";
  const std::string added = R"("url":"https://user:Pa55word@cdn.example.com/setup.exe","mail":"it@corp.example",)";
  std::size_t copied = 0;
  for (auto at = line.find(title); at != std::string::npos; at = line.find(title, at + title.size())) {
    marked.append(line, copied, at - copied).append(added);
    copied = at;
  }
  marked.append(line, copied);
  return marked;
}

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

void MaskingStaysLinear(benchmark::State& state) {
  struct Text {
    const char* name;
    std::string small;
    std::string large;
  };
  std::vector<Text> texts;
  texts.push_back({"answer", Answer(25u << 20), Answer(100u << 20)});
  texts.push_back({"policy", PolicyLine(10'000, false), PolicyLine(40'000, false)});
  texts.push_back({"policy_with_urls", PolicyLine(10'000, true), PolicyLine(40'000, true)});
  bool goalMet = true;
  for (auto _ : state) {
    for (const auto& text : texts) {
      const double small = NsPerByte(text.small);
      const double large = NsPerByte(text.large);
      state.counters[fmt::format("{}_MB_small", text.name)] = static_cast<double>(text.small.size()) / 1e6;
      state.counters[fmt::format("{}_MB_large", text.name)] = static_cast<double>(text.large.size()) / 1e6;
      state.counters[fmt::format("{}_ns_per_byte_small", text.name)] = small;
      state.counters[fmt::format("{}_ns_per_byte_large", text.name)] = large;
      state.counters[fmt::format("{}_ms_large", text.name)] = large * static_cast<double>(text.large.size()) / 1e6;
      state.counters[fmt::format("{}_ratio", text.name)] = large / small;
      if (large / small > kLinearGoal) goalMet = false;
    }
  }
  state.counters["goal_met"] = goalMet ? 1 : 0;
}

BENCHMARK(MaskingStaysLinear)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
