#include "common/logger/log_pieces.h"

#include <algorithm>

namespace halvo::logger {

void LogInPieces(LogLevel severity, const char* sourcePath, int line, std::string_view head, std::string_view text,
                 std::string_view tail) {
  auto& log = Logger::Instance();
  if (text.size() <= kMaxLogRecordBytes) {
    log.Log(severity, sourcePath, line, "{}{}{}", head, text, tail);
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
    log.Log(severity, sourcePath, line, "{}{}{}", first ? head : std::string_view(), piece,
            last ? tail : std::string_view());
    from = to;
  }
}

}  // namespace halvo::logger
