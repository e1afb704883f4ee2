// Runs a program and reports its wall time and peak memory:
//
//   halvo_peak_runner OUTPUT PROGRAM [ARGUMENT...]
//
// writes "<seconds> <peak KiB> <exit code>" to OUTPUT (exit code -1 when the program was ended
// by a signal or could not be started) and exits 0 when it could report. The benchmarks start
// the measured program through this small process: a child's ru_maxrss also counts the memory
// of the process that started it (the child shares it until its exec), so a program started
// straight from a benchmark that has grown to hundreds of MB would be reported that large.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: halvo_peak_runner OUTPUT PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int exitCode = -1;
  rusage usage{};
  if (::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ) == 0) {
    int status = 0;
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::FILE* output = std::fopen(argv[1], "w");
  if (output == nullptr) return 1;
  std::fprintf(output, "%.6f %ld %d\n", seconds, usage.ru_maxrss, exitCode);
  return std::fclose(output) == 0 ? 0 : 1;
}
