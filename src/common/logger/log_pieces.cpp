#include "common/logger/log_pieces.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/utility/string_utils.h"

namespace halvo::logger {

void LogInPieces(LogLevel severity, const char* sourcePath, int line, std::string_view head, std::string_view rawText,
                 std::string_view tail) {
  // Masked whole before it is split: a URL's user information split between two records would
  // escape the masking each record gets.
  const auto masked = string_utils::MaskUrlCredentialsIfAny(rawText);
  const std::string_view text = masked ? std::string_view(*masked) : rawText;
  // Each record is made whole: the bound that ordinary formatted records get would cut it.
  const auto logRecord = [&](std::string_view recordHead, std::string_view piece, std::string_view recordTail) {
    std::string message;
    message.reserve(recordHead.size() + piece.size() + recordTail.size());
    message.append(recordHead).append(piece).append(recordTail);
    Logger::Instance().LogWhole(severity, sourcePath, line, "{}{}{}", std::move(message));
  };
  if (text.size() <= kMaxLogRecordBytes) {
    logRecord(head, text, tail);
    return;
  }
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = std::min(text.size(), from + kMaxLogRecordBytes);
    if (to < text.size()) {
      const auto lineEnd = text.rfind('\n', to - 1);
      if (lineEnd != std::string_view::npos && lineEnd > from) to = lineEnd + 1;
    }
    const auto piece = text.substr(from, to - from);
    const bool first = from == 0;
    const bool last = to == text.size();
    logRecord(first ? head : std::string_view(), piece, last ? tail : std::string_view());
    from = to;
  }
}

}  // namespace halvo::logger
