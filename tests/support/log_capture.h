#pragma once
// Reads back what the logger wrote during one test. The first capture in a test
// process points the logger at a fixed file in a temporary folder (each test runs
// in its own process under ctest); a capture sees only the lines written after it
// was made.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::test {

class LogCapture {
 public:
  LogCapture();
  // Everything logged since this capture was made.
  std::string Text() const;
  bool Contains(std::string_view fragment) const { return Text().find(fragment) != std::string::npos; }
  // Number of lines that contain the fragment.
  int Count(std::string_view fragment) const;
  // Length of the longest line, to show that no record grew past a bound.
  std::size_t LongestLine() const;
  static std::filesystem::path LogFile();

 private:
  std::uintmax_t start_ = 0;
};

// Has the logger write its debug lines, which it leaves out unless started with them, into the
// capture file while this lives; the capture goes on without them afterwards.
class DebugLinesInCapture {
 public:
  DebugLinesInCapture();
  ~DebugLinesInCapture();
  DebugLinesInCapture(const DebugLinesInCapture&) = delete;
  DebugLinesInCapture& operator=(const DebugLinesInCapture&) = delete;
};

}  // namespace halvo::test
