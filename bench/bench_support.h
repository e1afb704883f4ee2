#pragma once
// What the in-process benchmarks share: the peak memory figure, and a working folder with
// the log the benchmark runs under.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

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

}  // namespace halvo::bench
