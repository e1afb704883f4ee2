#include "common/logger/log_pieces.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/utility/string_utils.h"

namespace halvo::logger {

void LogInPieces(LogLevel severity, const char* sourcePath, int line, std::string_view head, std::string_view rawText,
                 std::string_view tail) {
  // Each record is made whole: the bound that ordinary formatted records get would cut it. The
  // logger masks a record's URL credentials unless the caller says they are masked already.
  const auto logRecord = [&](std::string_view recordHead, std::string_view piece, std::string_view recordTail,
                             bool masked) {
    std::string message;
    message.reserve(recordHead.size() + piece.size() + recordTail.size());
    message.append(recordHead).append(piece).append(recordTail);
    if (masked) {
      Logger::Instance().LogWholeMasked(severity, sourcePath, line, "{}{}{}", std::move(message));
    } else {
      Logger::Instance().LogWhole(severity, sourcePath, line, "{}{}{}", std::move(message));
    }
  };
  if (rawText.size() <= kMaxLogRecordBytes) {
    logRecord(head, rawText, tail, false);
    return;
  }
  // Masked whole before it is split: a URL's user information split between two records would
  // escape the masking each record gets. Only the records that carry the head or the tail are
  // masked again, for what those hold.
  const auto masked = string_utils::MaskUrlCredentialsIfAny(rawText);
  const std::string_view text = masked ? std::string_view(*masked) : rawText;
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
    logRecord(first ? head : std::string_view(), piece, last ? tail : std::string_view(), !first && !last);
    from = to;
  }
}

}  // namespace halvo::logger
