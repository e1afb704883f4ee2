#pragma once
// Collects the distress signals of a run; the report writer puts them into the result.
#include <string>
#include <string_view>
#include <vector>

namespace halvo {

// Severities of a signal; any value other than warn and error counts as internal.
enum DistressSeverity : int {
  kDistressInternal = 0,
  kDistressWarn = 1,
  kDistressError = 2,
};

struct DistressSignal {
  std::string code;
  std::string message;
};

class DistressMonitor {
 public:
  static DistressMonitor& Instance();

  // Stores the signal (first, so a logging problem cannot lose it) and logs "code: message".
  // Not locked: signals are raised and read on the main thread.
  void Capture(int severity, std::string_view code, std::string_view message);

  // The signals of one severity in capture order (warn 1, error 2, anything else internal).
  const std::vector<DistressSignal>& List(int severity) const;

  // "warn", "error" or "internal".
  static std::string_view SeverityName(int severity);

  DistressMonitor(const DistressMonitor&) = delete;
  DistressMonitor& operator=(const DistressMonitor&) = delete;

  // Forgets every signal. A run keeps its signals for its whole life; only code that runs
  // many inputs through one process (the fuzz targets) needs this.
  void ClearForTesting();

 private:
  DistressMonitor() = default;

  std::vector<DistressSignal>& ListFor(int severity);

  std::vector<DistressSignal> warnings_;
  std::vector<DistressSignal> errors_;
  std::vector<DistressSignal> internals_;
};

// Captures into the process-wide monitor for the engines: losing a signal must not fail the
// operation that raised it, so a failure is logged and swallowed.
void CaptureDistress(int severity, std::string_view code, std::string_view message);

}  // namespace halvo
