// Masks the URL credentials of a text as every log line is masked and reports the memory that
// took:
//
//   halvo_masking_peak TEXT OUTPUT
//
// reads the file TEXT whole, masks it with string_utils::MaskUrlCredentialsIfAny and writes
// "<resident KiB before the text was read> <peak resident KiB> <text bytes> <masked bytes>" to
// OUTPUT (0 masked bytes: nothing to mask), and exits 0 when it could report.
//
// A fresh process, so that the figures are of this text alone. A process forked from the
// benchmark would start with the benchmark's heap: the free blocks its earlier texts left there
// are taken again and stay resident when freed, which gave the same text a peak 30% higher
// after other texts than before them. The figures are the kernel's VmRSS and VmHWM of this
// process: ru_maxrss would also count the peak of the process that started it (see
// peak_runner.cpp). The text is read into a string of its own size, so that nothing but the
// masking comes beyond it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/utility/string_utils.h"

namespace {

// A resident memory figure of this process ("VmRSS:", "VmHWM:"), in KiB; -1 when unread.
long StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

std::optional<std::string> ReadWhole(const char* path) {
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return std::nullopt;
  struct stat status {};
  std::optional<std::string> text;
  if (::fstat(file, &status) == 0) {
    text.emplace(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text->size()) {
      const ssize_t got = ::read(file, text->data() + done, text->size() - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    if (done != text->size()) text.reset();
  }
  ::close(file);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: halvo_masking_peak TEXT OUTPUT\n");
    return 2;
  }
  const long beforeKiB = StatusKiB("VmRSS:");
  const auto text = ReadWhole(argv[1]);
  if (!text) return 1;
  const auto masked = halvo::string_utils::MaskUrlCredentialsIfAny(*text);
  const long peakKiB = StatusKiB("VmHWM:");
  if (beforeKiB < 0 || peakKiB < 0) return 1;
  std::FILE* output = std::fopen(argv[2], "w");
  if (output == nullptr) return 1;
  std::fprintf(output, "%ld %ld %zu %zu\n", beforeKiB, peakKiB, text->size(), masked ? masked->size() : 0);
  return std::fclose(output) == 0 ? 0 : 1;
}
