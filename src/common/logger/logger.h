#pragma once
// The process-wide logger. Boost.Log stays inside logger.cpp; this header only
// carries the formatting front end, so including it is cheap.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/xchar.h>

namespace halvo {

namespace logger {
// The most bytes of text one record carries. A formatted message longer than this keeps its
// first bytes (whole characters) and ends with kLeftOutMarker giving how many bytes were left
// out; whole texts that must not lose anything go through LogInPieces, which splits them at this
// size. Well below the log file's rotation size (3,000,000 bytes).
inline constexpr std::size_t kMaxLogRecordBytes = 1'000'000;
// Ends a message that was cut at kMaxLogRecordBytes; filled with the number of bytes left out.
inline constexpr std::string_view kLeftOutMarker = "... ({} bytes left out)";
}  // namespace logger

// Same numbering as Boost.Log's trivial severity levels.
enum class LogLevel : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

namespace logger {
void LogInPieces(LogLevel severity, const char* sourcePath, int line, std::string_view head, std::string_view text,
                 std::string_view tail);
}  // namespace logger

class Logger {
 public:
  static Logger& Instance();

  void Init(const std::string& logDirectory, const std::string& logName, bool debugEnabled,
            const std::string& version, int minSeverity, bool autoFlush, std::uint32_t rotationSize,
            std::uint32_t maxFiles, std::uint32_t maxTotalSize, int lineFormat, int fileNaming, bool banners);
  void Stop();

  bool IsInitialized() const { return initialised_.load(); }
  bool IsDebugEnabled() const { return debugEnabled_.load(); }
  bool IsVerbose() const { return verbose_.load(); }
  void SetVerbose(bool verbose) { verbose_.store(verbose); }

  static std::string Location(std::string_view sourcePath, int line);
  static std::string ThreadName(std::string_view name);
  static std::string ThreadTag();

  template <typename... Args>
  void Log(LogLevel severity, const char* sourcePath, int line, fmt::format_string<Args...> format, Args&&... args) {
    Emit(severity, sourcePath, line, kMessageFailure, fmt::string_view(format), [&](fmt::memory_buffer& text) {
      AppendBounded(text, format, std::forward<Args>(args)...);
    });
  }

  template <typename... Args>
  void Log(LogLevel severity, const char* sourcePath, int line, fmt::wformat_string<Args...> format, Args&&... args) {
    Emit(severity, sourcePath, line, kMessageFailure, fmt::wstring_view(format), [&](fmt::memory_buffer& text) {
      AppendBounded(text, format, std::forward<Args>(args)...);
    });
  }

  // Like Log, with the text of a system error code appended after one blank.
  template <typename... Args>
  void LogSystemError(LogLevel severity, const char* sourcePath, int line, int errorCode,
                      fmt::format_string<Args...> format, Args&&... args) {
    Emit(severity, sourcePath, line, kErrorCodeFailure, fmt::string_view(format), [&](fmt::memory_buffer& text) {
      AppendBounded(text, format, std::forward<Args>(args)...);
      AppendSystemErrorSuffix(text, errorCode);
    });
  }

  template <typename... Args>
  void LogSystemError(LogLevel severity, const char* sourcePath, int line, int errorCode,
                      fmt::wformat_string<Args...> format, Args&&... args) {
    Emit(severity, sourcePath, line, kErrorCodeFailure, fmt::wstring_view(format), [&](fmt::memory_buffer& text) {
      AppendBounded(text, format, std::forward<Args>(args)...);
      AppendSystemErrorSuffix(text, errorCode);
    });
  }

  // A line without the source-location column that is written at every severity the log
  // takes, debug included whatever the debug switch says (the cache-node client library
  // logs this way). A failure to write it goes to the standard error stream behind
  // "FIX ME! Failed to log <severity> message! ".
  template <typename... Args>
  void LogWithoutLocation(LogLevel severity, fmt::format_string<Args...> format, Args&&... args) {
    const fmt::string_view raw = format;
    const CallInFlight inFlight(callsInFlight_);
    if (!IsInitialized()) {
      WriteUninitialized(std::string_view(raw.data(), raw.size()));
      return;
    }
    auto appendMessage = [&](fmt::memory_buffer& text) { AppendBounded(text, format, std::forward<Args>(args)...); };
    try {
      if (!Accepts(severity)) return;
      WriteWithoutLocation(severity, &AppendThrough<decltype(appendMessage)>, &appendMessage);
    } catch (...) {
      WriteFailure(FailurePrefixOf(severity), std::string_view(raw.data(), raw.size()));
    }
  }

  // One record whose whole message the caller built (a line of many megabytes, such as a whole
  // policy): the line's head goes in front of it in place and the line reaches the log file
  // without the copies a formatted record makes (the message, the record's value, the sink's
  // line). The same line as Log(severity, ..., "{}", message) writes; rawFormat is what the
  // console shows while the logger is not set up.
  void LogWhole(LogLevel severity, const char* sourcePath, int line, std::string_view rawFormat, std::string message);
  // From this size on, it hands the line to a thread of its own and returns once that
  // thread holds the log file: writing a policy of tens of megabytes then goes on beside the
  // caller's next steps, and every later line still follows it in the file.
  static constexpr std::size_t kBackgroundLineSize = std::size_t{4} << 20;

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  struct Impl;  // Boost.Log source and sink; kept out of this header.

  // LogWhole for a message whose URL credentials are masked already: the records of a long text,
  // which LogInPieces masks whole before it splits it.
  friend void logger::LogInPieces(LogLevel, const char*, int, std::string_view, std::string_view, std::string_view);
  void LogWholeMasked(LogLevel severity, const char* sourcePath, int line, std::string_view rawFormat,
                      std::string message);
  void WriteWhole(LogLevel severity, const char* sourcePath, int line, std::string_view rawFormat, std::string message,
                  bool masked);

  Logger();

  static constexpr std::string_view kMessageFailure = "FIX ME! Failed to log message! ";
  static constexpr std::string_view kErrorCodeFailure = "FIX ME! Failed to log error code message! ";

  // The message is built only after the record has passed the severity filter; nothing
  // thrown while building or writing it reaches the caller.
  template <typename Char, typename AppendMessage>
  void Emit(LogLevel severity, const char* sourcePath, int line, std::string_view failurePrefix,
            fmt::basic_string_view<Char> format, AppendMessage&& appendMessage) {
    if (severity == LogLevel::debug && !IsDebugEnabled()) return;
    const auto raw = [&] {
      if constexpr (std::is_same_v<Char, wchar_t>) {
        return Narrow(std::wstring_view(format.data(), format.size()));
      } else {
        return std::string_view(format.data(), format.size());
      }
    };
    const CallInFlight inFlight(callsInFlight_);
    if (!IsInitialized()) {
      WriteUninitialized(raw());
      return;
    }
    RecordText record;
    try {
      if (!Accepts(severity)) return;
      Write(severity, sourcePath, line, &AppendThrough<std::remove_reference_t<AppendMessage>>, &appendMessage, record);
    } catch (...) {
      // The console line carries the message as it was meant; the bare format only when
      // the message itself could not be made.
      if (record.complete) {
        WriteFailure(failurePrefix, record.Message());
      } else {
        WriteFailure(failurePrefix, raw());
      }
    }
  }

  // Every formatted message is made here, at most kMaxLogRecordBytes of it: no text from
  // outside, however long, makes a record (or a copy of one) larger than that.
  template <typename... Args>
  static void AppendBounded(fmt::memory_buffer& text, fmt::format_string<Args...> format, Args&&... args) {
    const auto start = text.size();
    const auto result = fmt::format_to_n(fmt::appender(text), logger::kMaxLogRecordBytes, format,
                                         std::forward<Args>(args)...);
    if (result.size > logger::kMaxLogRecordBytes) EndCut(text, start, result.size);
  }

  template <typename... Args>
  static void AppendBounded(fmt::memory_buffer& text, fmt::wformat_string<Args...> format, Args&&... args) {
    const auto start = text.size();
    BoundedUtf8 out{&text, logger::kMaxLogRecordBytes, 0};
    fmt::vformat_to(BoundedUtf8::Iterator{&out}, fmt::wstring_view(format), fmt::make_wformat_args(args...));
    if (out.leftOut > 0) EndCut(text, start, text.size() - start + out.leftOut);
  }

  // Wide text converted to UTF-8 as it is formatted; what does not fit the room is only counted.
  struct BoundedUtf8 {
    fmt::memory_buffer* text;
    std::size_t room;
    std::size_t leftOut;
    void Put(wchar_t unit);
    struct Iterator {
      using iterator_category = std::output_iterator_tag;
      using value_type = void;
      using difference_type = std::ptrdiff_t;
      using pointer = void;
      using reference = void;
      BoundedUtf8* out;
      Iterator& operator=(wchar_t unit) {
        out->Put(unit);
        return *this;
      }
      Iterator& operator*() { return *this; }
      Iterator& operator++() { return *this; }
      Iterator operator++(int) { return *this; }
    };
  };

  // Cuts the message that starts at start back to whole characters within kMaxLogRecordBytes
  // and appends the marker with the bytes left out of its full size.
  static void EndCut(fmt::memory_buffer& text, std::size_t start, std::size_t fullSize);

  // The message is appended by the call site's code, reached through a plain function
  // pointer so that building and writing the record is not repeated at every call site.
  using MessageAppender = void (*)(const void* context, fmt::memory_buffer& text);
  template <typename Append>
  static void AppendThrough(const void* context, fmt::memory_buffer& text) {
    (*static_cast<const Append*>(context))(text);
  }

  // A record's text as it is formatted: the location column, then the message from messageStart
  // on; once complete, the line as it is logged (its message masked) is in line instead.
  struct RecordText {
    fmt::memory_buffer text;
    std::string line;
    std::size_t messageStart = 0;
    bool complete = false;  // the message was formatted whole and masked into line
    std::string_view Message() const { return std::string_view(line).substr(messageStart); }
  };

  bool Accepts(LogLevel severity) const;
  void Write(LogLevel severity, const char* sourcePath, int line, MessageAppender appendMessage, const void* context,
             RecordText& record);
  void WriteWithoutLocation(LogLevel severity, MessageAppender appendMessage, const void* context);
  static std::string_view FailurePrefixOf(LogLevel severity);
  static void WriteUninitialized(std::string_view rawFormat);
  static void WriteFailure(std::string_view prefix, std::string_view rawFormat);
  // The console line of a line written whole that could not be logged: its message masked, or the
  // format text where the message cannot be masked; never the message as it came.
  static void WriteFailedLine(std::string& line, std::size_t messageStart, bool masked,
                              std::string_view rawFormat) noexcept;
  static std::string Narrow(std::wstring_view text);
  static void AppendSystemErrorSuffix(fmt::memory_buffer& text, int errorCode);

  std::atomic<bool> initialised_{false};
  // Log calls between their look at initialised_ and their last write: Stop lets them finish.
  std::atomic<int> callsInFlight_{0};
  struct CallInFlight {
    explicit CallInFlight(std::atomic<int>& calls) : calls(calls) { calls.fetch_add(1); }
    ~CallInFlight() { calls.fetch_sub(1); }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    std::atomic<int>& calls;
  };
  std::atomic<bool> debugEnabled_{false};
  std::atomic<bool> verbose_{false};
  std::atomic<int> minSeverity_{0};
  std::unique_ptr<Impl> impl_;
};

namespace logger {
// Appends a line's head (time, severity letter, thread column) in one of the line formats.
using LineHead = void (*)(std::string& line, char severityLetter);
// "Error: 0x2, Message: ..." for log lines; empty for 0.
std::string FormatSystemError(int errorCode);
// The bare system message of an error code; empty for 0 or when there is none.
std::string SystemErrorText(int errorCode);
}  // namespace logger

namespace startup {
void InitLogger(const std::wstring& logPath, bool verbose);
}  // namespace startup

}  // namespace halvo

#define HALVO_LOG(level, ...) ::halvo::Logger::Instance().Log(::halvo::LogLevel::level, __FILE__, __LINE__, __VA_ARGS__)
#define HALVO_LOG_DEBUG(...) HALVO_LOG(debug, __VA_ARGS__)
#define HALVO_LOG_INFO(...) HALVO_LOG(info, __VA_ARGS__)
#define HALVO_LOG_WARN(...) HALVO_LOG(warning, __VA_ARGS__)
#define HALVO_LOG_ERROR(...) HALVO_LOG(error, __VA_ARGS__)
#define HALVO_LOG_FATAL(...) HALVO_LOG(fatal, __VA_ARGS__)
#define HALVO_LOG_SYSTEM_ERROR(level, code, ...) \
  ::halvo::Logger::Instance().LogSystemError(::halvo::LogLevel::level, __FILE__, __LINE__, code, __VA_ARGS__)
