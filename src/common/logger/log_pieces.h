#pragma once
// Outside text of any length (a component's answer, a script's output) written to the log
// without one huge record: the log file cannot take a record larger than its rotation size.
#include <cstddef>
#include <string_view>

#include "common/logger/logger.h"

namespace halvo::logger {

// Logs head + text + tail as one record when text fits kMaxLogRecordBytes (logger.h); otherwise as
// consecutive records, the first beginning with head and the last ending with tail, each
// cut after a line break where there is one. Nothing of the text is lost but the URL credentials
// it holds, masked over the whole text before it is split.
void LogInPieces(LogLevel severity, const char* sourcePath, int line, std::string_view head, std::string_view text,
                 std::string_view tail);

}  // namespace halvo::logger

#define HALVO_LOG_IN_PIECES(level, head, text, tail) \
  ::halvo::logger::LogInPieces(::halvo::LogLevel::level, __FILE__, __LINE__, head, text, tail)
