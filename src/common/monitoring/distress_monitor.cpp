/*
 * Keeps one process-wide store of distress signals, in three lists by severity, and logs each
 * signal as it arrives. Capture adds the signal to the list that ListFor picks. ListFor reuses the
 * const List lookup. Capture then logs at warning level for warn and at error level for every
 * other severity, sending messages longer than one log record out in pieces. CaptureDistress wraps
 * Capture so that an exception is logged rather than thrown.
 */
#include "common/monitoring/distress_monitor.h"

#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"

namespace halvo {

DistressMonitor& DistressMonitor::Instance() {
  // A function-local static is built on the first call, with construction made thread-safe by the
  // language, and it lives until the process exits.
  static DistressMonitor monitor;
  return monitor;
}

void DistressMonitor::ClearForTesting() {
  warnings_.clear();
  errors_.clear();
  internals_.clear();
}

void DistressMonitor::Capture(int severity, std::string_view code, std::string_view message) {
  ListFor(severity).push_back(DistressSignal{std::string(code), std::string(message)});
  // A message can carry a whole outside answer: past one record's size it goes out in pieces.
  if (message.size() > logger::kMaxLogRecordBytes) {
    const auto head = fmt::format("{}: ", code);
    // Only warn takes the warning branch, so internal signals are logged at error level, just like
    // errors.
    if (severity == kDistressWarn) {
      HALVO_LOG_IN_PIECES(warning, head, message, "");
    } else {
      HALVO_LOG_IN_PIECES(error, head, message, "");
    }
    return;
  }
  if (severity == kDistressWarn) {
    HALVO_LOG_WARN("{}: {}", code, message);
  } else {
    HALVO_LOG_ERROR("{}: {}", code, message);
  }
}

const std::vector<DistressSignal>& DistressMonitor::List(int severity) const {
  if (severity == kDistressWarn) return warnings_;
  if (severity == kDistressError) return errors_;
  return internals_;
}

std::vector<DistressSignal>& DistressMonitor::ListFor(int severity) {
  // Casting away const is sound here because the lists are non-const members of a non-const
  // object, and the severity mapping stays in List alone.
  return const_cast<std::vector<DistressSignal>&>(std::as_const(*this).List(severity));
}

std::string_view DistressMonitor::SeverityName(int severity) {
  if (severity == kDistressWarn) return "warn";
  if (severity == kDistressError) return "error";
  return "internal";
}

void CaptureDistress(int severity, std::string_view code, std::string_view message) {
  try {
    DistressMonitor::Instance().Capture(severity, code, message);
  } catch (...) {
    HALVO_LOG_ERROR("Failed to capture distress message!");
  }
}

}  // namespace halvo
