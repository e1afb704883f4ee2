#include "support/log_capture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/logger/logger.h"

namespace halvo::test {
namespace {
void InitCapture(const std::filesystem::path& folder, bool debugLines) {
  // Fixed file name (no rotation stamp), no size rotation worth speaking of in a test.
  Logger::Instance().Init(folder.string(), "capture", debugLines, "v1.0", 0, true, 0x7fffffff, 40, 0x7fffffff, 0, 0,
                          false);
}

std::filesystem::path CaptureFolder() {
  static const std::filesystem::path folder = [] {
    auto dir = std::filesystem::temp_directory_path() / ("halvo-log-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  // A test that stopped the logger (or pointed it elsewhere and stopped it) gets it back here.
  if (!Logger::Instance().IsInitialized()) InitCapture(folder, false);
  return folder;
}

// Stopped first: a logger that is still running pauses a second before it starts again.
void RestartCapture(bool debugLines) {
  const auto folder = CaptureFolder();
  Logger::Instance().Stop();
  InitCapture(folder, debugLines);
}
}  // namespace

DebugLinesInCapture::DebugLinesInCapture() { RestartCapture(true); }

DebugLinesInCapture::~DebugLinesInCapture() { RestartCapture(false); }

std::filesystem::path LogCapture::LogFile() { return CaptureFolder() / "capture.log"; }

LogCapture::LogCapture() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(LogFile(), ec);
  start_ = ec ? 0 : size;
}

std::string LogCapture::Text() const {
  std::ifstream in(LogFile(), std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(start_));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int LogCapture::Count(std::string_view fragment) const {
  std::istringstream in(Text());
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(fragment) != std::string::npos) ++count;
  }
  return count;
}

std::size_t LogCapture::LongestLine() const {
  std::istringstream in(Text());
  std::size_t longest = 0;
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

}  // namespace halvo::test
