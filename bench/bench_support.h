#pragma once
// What the in-process benchmarks share: the peak memory figure, a working folder with the log
// the benchmark runs under, and sides measured against each other in interleaved rounds.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/startup.h"
#include "common/logger/logger.h"

namespace halvo::bench {

// The division the benchmarks' agent belongs to and imports its policies for.
inline constexpr const char* kDivision = "4f6c1f8e-2b1d-4c59-9a51-7d7c0e5b2a10";

// Peak resident memory of this process so far, in MiB.
inline double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// A fresh folder for one benchmark, with the log set up in it. quietLog: the program's log
// file taking warnings and errors only, which leaves the cost of the code itself; otherwise
// the program's own log configuration with every info line.
inline std::filesystem::path BenchFolder(std::string_view name, bool quietLog) {
  const auto root = std::filesystem::temp_directory_path() / fmt::format("halvo-{}-bench-{}", name, ::getpid());
  std::filesystem::create_directories(root);
  if (quietLog) {
    constexpr int kWarningsAndAbove = static_cast<int>(LogLevel::warning);
    Logger::Instance().Init((root / "logs").string(), "kelto_halvo.log", false, "v1.0", kWarningsAndAbove, true,
                            3'000'000, 40, 15'000'000, 0, 2, false);
  } else {
    startup::InitLogger((root / "logs" / "kelto_halvo.log").wstring(), false);
  }
  return root;
}

// Stops the log and removes the benchmark's folder.
inline void FinishBenchFolder(const std::filesystem::path& root) {
  Logger::Instance().Stop();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// One side of a comparison: one run of it, false when the run failed.
struct Side {
  std::string name;
  std::function<bool()> run;
};

// Wall seconds of every run of every side (in the order of the sides given), and whether every
// run succeeded.
struct InterleavedTimes {
  std::vector<std::vector<double>> seconds;
  bool ok = true;
};

// Runs each side once per round, the side that starts moving on by one each round, so that a
// change in the machine's load falls on every side alike.
inline InterleavedTimes RunInterleaved(const std::vector<Side>& sides, int rounds) {
  InterleavedTimes times;
  times.seconds.resize(sides.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const std::size_t side = (static_cast<std::size_t>(round) + i) % sides.size();
      const auto start = std::chrono::steady_clock::now();
      const bool ok = sides[side].run();
      times.seconds[side].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      times.ok = times.ok && ok;
    }
  }
  return times;
}

// The middle value (of an odd count; the upper middle of an even one); 0 for none.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Rates of the sides over their median rounds: the first side is the one measured
// ("client_MBps"), each other side gives "<name>_MBps" and "client_vs_<name>", the client's
// speed against it (the side's median time over the client's).
inline void ReportRates(benchmark::State& state, const std::vector<Side>& sides, const InterleavedTimes& times,
                        double megabytes) {
  const double client = Median(times.seconds[0]);
  state.counters["client_MBps"] = megabytes / client;
  for (std::size_t i = 1; i < sides.size(); ++i) {
    const double side = Median(times.seconds[i]);
    state.counters[sides[i].name + "_MBps"] = megabytes / side;
    state.counters["client_vs_" + sides[i].name] = side / client;
  }
}

}  // namespace halvo::bench
