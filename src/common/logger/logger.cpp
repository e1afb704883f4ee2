// The logger's Boost.Log side: one synchronous sink over a rotating text-file backend,
// with a file collector that keeps the log folder within its limits.
#include "common/logger/logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>
#include <utf8.h>

#include "common/global_names.h"
#include "common/logger/log_file_rotation.h"
#include "common/utility/string_utils.h"

namespace halvo {
namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
using SeverityLevel = boost::log::trivial::severity_level;
using FileSink = sinks::synchronous_sink<logger::RecordFileBackend>;
using LineFormatter = void (*)(const logging::record_view&, logging::formatting_ostream&);

constexpr std::uint32_t kDefaultRotationSize = 10'000'000;
constexpr std::uintmax_t kMinFreeSpace = 104'857'600;  // 100 MiB left on the volume
constexpr auto kStopGrace = std::chrono::milliseconds(100);
constexpr auto kStopPoll = std::chrono::milliseconds(1);
constexpr auto kRestartPause = std::chrono::milliseconds(1000);
constexpr const char kSeverityLetters[] = {'T', 'D', 'I', 'W', 'E', 'F'};
constexpr const char* kBlankThreadTag = "      ";
constexpr std::size_t kLocationWidth = 30;

// Windows thread ids become Linux task ids: both are what a debugger shows for the thread.
long CurrentThreadId() { return static_cast<long>(::syscall(SYS_gettid)); }

struct ClockNow {
  std::time_t seconds = 0;
  int millis = 0;
};

ClockNow Now() {
  const auto now = std::chrono::system_clock::now();
  ClockNow result;
  result.seconds = std::chrono::system_clock::to_time_t(now);
  result.millis =
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return result;
}

// Attribute names resolved once: looking a name up by its text takes a lock and a search.
const logging::attribute_name& SeverityName() {
  static const logging::attribute_name name("Severity");
  return name;
}

const logging::attribute_name& MessageName() {
  static const logging::attribute_name name("Message");
  return name;
}

char SeverityLetter(const logging::record_view& record) {
  const auto level = logging::extract<SeverityLevel>(SeverityName(), record);
  const auto index = level ? static_cast<int>(*level) : 0;
  return index >= 0 && index < static_cast<int>(sizeof kSeverityLetters) ? kSeverityLetters[index] : '?';
}

// The line's time text up to the milliseconds, rebuilt only when the second changes:
// converting to local time takes a process-wide lock and walks the zone rules.
struct SecondText {
  std::time_t second = std::numeric_limits<std::time_t>::min();
  std::string text;
};

struct ThreadState {
  std::string tag = kBlankThreadTag;
  std::string column;
  std::string paddedColumn;  // the column as written in a line
  SecondText timeText;
  SecondText dateTimeText;
  std::string line;
};

ThreadState& CurrentThread() {
  thread_local ThreadState state;
  return state;
}

// The tag's column, rebuilt when the tag changed since it was cached.
ThreadState& ThreadWithColumn() {
  Logger::ThreadName({});
  auto& state = CurrentThread();
  if (state.column.empty() || !state.column.starts_with(state.tag)) {
    state.column = fmt::format("{}:{}", state.tag, CurrentThreadId());
    state.paddedColumn = fmt::format("{:<13}", state.column);
  }
  return state;
}

// Up to this size a message is joined to its line head before the single write.
constexpr std::size_t kJoinedLineMaxBytes = 64 * 1024;

// The line's head: time, severity letter and thread column.
template <typename Format>
void AppendLineHead(std::string& line, char severityLetter, SecondText ThreadState::*cache, Format&& formatSecond) {
  const auto now = Now();
  auto& state = ThreadWithColumn();
  auto& second = state.*cache;
  if (second.second != now.seconds) {
    std::tm local{};
    localtime_r(&now.seconds, &local);
    second.text = formatSecond(local);
    second.second = now.seconds;
  }
  line.append(second.text);
  const char tail[] = {static_cast<char>('0' + now.millis / 100), static_cast<char>('0' + now.millis / 10 % 10),
                       static_cast<char>('0' + now.millis % 10), ' ', severityLetter, ' '};
  line.append(tail, sizeof tail);
  line.append(state.paddedColumn);
}

void WriteLine(const logging::record_view& record, logging::formatting_ostream& stream, logger::LineHead head) {
  // One write into the sink's stream: each write there costs a sentry and a buffer sync.
  auto& line = CurrentThread().line;
  line.clear();
  head(line, SeverityLetter(record));
  const auto message = logging::extract<std::string>(MessageName(), record);
  if (message && message->size() > kJoinedLineMaxBytes) {
    // A large message goes straight into the stream rather than through one more copy.
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    stream.write(message->data(), static_cast<std::streamsize>(message->size()));
    return;
  }
  if (message) line.append(*message);
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// The daily rotation check, asked of the library at most once per second. The library's
// check reads the clock in whole seconds and converts it to local time on every record;
// within one second its answer cannot change, since after it says "rotate" the next point
// is a day away.
class DailyRotation {
 public:
  bool operator()() {
    const auto now = std::time(nullptr);
    if (now == checked_) return false;
    checked_ = now;
    return atMidnight_();
  }

 private:
  sinks::file::rotation_at_time_point atMidnight_{0, 0, 0};
  std::time_t checked_ = std::numeric_limits<std::time_t>::min();
};

// Invalid code points become U+FFFD, so converting never throws.
std::uint32_t CodePointOf(wchar_t unit) {
  const auto codePoint = static_cast<std::uint32_t>(unit);
  return codePoint > 0x10FFFFu || (codePoint >= 0xD800u && codePoint <= 0xDFFFu) ? 0xFFFDu : codePoint;
}

template <typename Text>
void AppendUtf8(Text& out, std::wstring_view text) {
  out.reserve(out.size() + text.size());
  for (const wchar_t unit : text) utf8::append(CodePointOf(unit), std::back_inserter(out));
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  AppendUtf8(out, text);
  return out;
}

std::string_view FileNamePart(std::string_view sourcePath) {
  auto pos = sourcePath.rfind('/');
  if (pos == std::string_view::npos) pos = sourcePath.rfind('\\');
  return pos == std::string_view::npos ? sourcePath : sourcePath.substr(pos + 1);
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string LocalTimeText() {
  const auto now = Now();
  std::tm local{};
  localtime_r(&now.seconds, &local);
  char text[64];
  const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}

// Every line passes the masking of URL credentials (string_utils) from its message on, whatever
// the message holds: our texts, and the answers, outputs and logs of outside components. The line
// is masked where it stands when its masked form is no longer, and is otherwise made once more,
// in one buffer of its size. Whether anything was masked.
bool MaskLineFrom(std::string& line, std::size_t messageStart) {
  return string_utils::MaskUrlCredentialsInPlace(line, messageStart);
}

}  // namespace

namespace logger {

void TimeLineHead(std::string& line, char severityLetter) {
  AppendLineHead(line, severityLetter, &ThreadState::timeText, [](const std::tm& local) {
    return fmt::format("{:02d}:{:02d}:{:02d}.", local.tm_hour, local.tm_min, local.tm_sec);
  });
}

void DateTimeLineHead(std::string& line, char severityLetter) {
  AppendLineHead(line, severityLetter, &ThreadState::dateTimeText, [](const std::tm& local) {
    return fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
  });
}

void FormatTimeLine(const logging::record_view& record, logging::formatting_ostream& stream) {
  WriteLine(record, stream, &TimeLineHead);
}

void FormatDateTimeLine(const logging::record_view& record, logging::formatting_ostream& stream) {
  WriteLine(record, stream, &DateTimeLineHead);
}

}  // namespace logger

struct Logger::Impl {
  boost::shared_ptr<logging::core> core = logging::core::get();
  boost::log::sources::severity_logger_mt<SeverityLevel> source;
  boost::shared_ptr<FileSink> sink;
  LineFormatter formatter = &logger::FormatTimeLine;
  logger::LineHead head = &logger::TimeLineHead;  // the formatter's head, for lines written whole
  std::string version;
  // The line of many megabytes being written by a thread of its own (see LogWhole), if any.
  std::mutex backgroundMutex;
  std::thread backgroundWrite;

  // Waits until the line being written in the background, if any, is in the file.
  void FinishBackgroundWrite() {
    const std::lock_guard lock(backgroundMutex);
    if (backgroundWrite.joinable()) backgroundWrite.join();
  }
  // Writes the line on a thread of its own, which holds the file (and with it every later
  // record) from before this returns: the lines keep their order while the caller goes on.
  // Unless masked, the line's URL credentials are masked there.
  void WriteInBackground(const logging::record_view& view, std::string message, std::size_t headSize, bool masked,
                         std::string_view rawFormat);
};

void Logger::Impl::WriteInBackground(const logging::record_view& view, std::string message, std::size_t headSize,
                                     bool masked, std::string_view rawFormat) {
  const auto line = std::make_shared<std::string>(std::move(message));
  const auto write = [line, headSize, masked, format = std::string(rawFormat)](
                         FileSink& sink, const logging::record_view& record, std::promise<void>* holding) {
    auto backend = sink.locked_backend();
    if (holding != nullptr) holding->set_value();
    bool lineMasked = masked;
    try {
      // Masked here, beside the caller's next steps: every later line waits for this one anyway.
      if (!lineMasked) {
        MaskLineFrom(*line, headSize);
        lineMasked = true;
      }
      backend->consume(record, *line);
    } catch (...) {
      WriteFailedLine(*line, headSize, lineMasked, format);
    }
  };
  const std::lock_guard lock(backgroundMutex);
  if (backgroundWrite.joinable()) backgroundWrite.join();
  std::promise<void> holding;
  auto held = holding.get_future();
  try {
    backgroundWrite = std::thread([write, target = sink, view, holding = std::move(holding)]() mutable {
      write(*target, view, &holding);
    });
  } catch (const std::system_error&) {
    // No thread to write with: the line is written here.
    write(*sink, view, nullptr);
    return;
  }
  held.wait();
}

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::Logger() : impl_(std::make_unique<Impl>()) { logging::add_common_attributes(); }

Logger::~Logger() {
  try {
    Stop();
  } catch (...) {
    // Closing the file at exit must not end the process abnormally.
  }
}

void Logger::Init(const std::string& logDirectory, const std::string& logName, bool debugEnabled,
                  const std::string& version, int minSeverity, bool autoFlush, std::uint32_t rotationSize,
                  std::uint32_t maxFiles, std::uint32_t maxTotalSize, int lineFormat, int fileNaming, bool banners) {
  if (rotationSize == 0) rotationSize = kDefaultRotationSize;
  const std::filesystem::path directory(logDirectory);
  if (logName.empty() || directory.empty()) return;
  if (IsInitialized()) {
    Stop();
    std::this_thread::sleep_for(kRestartPause);
  }
  impl_->version = version;
  if (lineFormat == 0) {
    impl_->formatter = &logger::FormatTimeLine;
    impl_->head = &logger::TimeLineHead;
  }
  if (lineFormat == 1) {
    impl_->formatter = &logger::FormatDateTimeLine;
    impl_->head = &logger::DateTimeLineHead;
  }

  std::filesystem::path activeName;
  std::filesystem::path closedName;
  switch (fileNaming) {
    case 0:
      activeName = directory / (logName + std::string(global_names::kLogFileExtension));
      closedName = activeName;
      break;
    case 1:
      activeName = directory / (logName + std::string(global_names::kLogFileExtension));
      closedName = directory / fmt::format("{}_{}{}", logName, "%Y%m%d_%H%M%S", global_names::kLogFileExtension);
      break;
    case 2:
      activeName = directory / fmt::format("{}{}{}", logName, global_names::kLogFileStamp, global_names::kLogFileExtension);
      break;
    default:
      break;
  }

  auto backend = boost::make_shared<logger::RecordFileBackend>(rotationSize);
  backend->set_time_based_rotation(DailyRotation());
  backend->enable_final_rotation(false);
  backend->set_open_mode(std::ios_base::out | std::ios_base::app);
  if (!activeName.empty()) backend->set_file_name_pattern(activeName.string());
  if (!closedName.empty()) backend->set_target_file_name_pattern(closedName.string());

  std::filesystem::create_directories(directory);
  // Each run closes its file without a rotation, so the collector never applies the limits to
  // the files of earlier runs after one: they are applied here, to the names the collector scans
  // for, so that the volume has room before this run's file opens, and again by the collector once
  // it is open, with one place left for it (a run may append to the file of one started just
  // before it, so the place is not taken beforehand). The run's own files are left to the
  // collector, which keeps a file holding one huge record (a whole policy) for the run that wrote
  // it. Files that runs still going write are held by them and passed over. The folder's turn is
  // waited for out of the run's waits, which the collector goes on with: however often the run
  // prunes, it waits for the folder's turn and its holds on files within one bound in all. Without
  // the turn the folder is left to a later pruning.
  const auto fileNamePattern = (closedName.empty() ? activeName : closedName).filename().string();
  const logger::LogFolderLimits limits{maxFiles, maxTotalSize, kMinFreeSpace};
  logger::LogFolderWaits waits;
  if (!fileNamePattern.empty()) logger::PruneLogFolder(directory, fileNamePattern, limits, {}, waits);
  // The limits are applied by the collector of ours after each rotation, past the files that
  // other runs still write.
  backend->SetCollector(
      boost::make_shared<logger::RecordFileCollector>(directory, fileNamePattern, limits, waits));
  // The file counter goes on after the highest found, whatever other runs remove meanwhile.
  backend->scan_for_files(sinks::file::scan_matching, true);
  backend->auto_flush(autoFlush);

  if (banners) {
    logger::RecordFileBackend* raw = backend.get();
    backend->set_open_handler([this, raw](sinks::text_file_backend::stream_type& file) {
      std::error_code error;
      const auto size = std::filesystem::file_size(raw->get_current_file_name().string(), error);
      const auto now = Now();
      file << fmt::format("{}=============== Started at {}({}), version {}\n", !error && size > 0 ? "\n\n\n\n\n\n\n\n\n" : "",
                          LocalTimeText(), static_cast<long long>(now.seconds), impl_->version);
    });
    backend->set_close_handler([](sinks::text_file_backend::stream_type& file) {
      file << fmt::format("=============== Rotated log at {}.\n", LocalTimeText());
    });
  }

  auto sink = boost::make_shared<FileSink>(backend);
  sink->set_formatter(impl_->formatter);
  impl_->core->add_sink(sink);
  impl_->sink = sink;

  impl_->core->set_filter([minSeverity](const logging::attribute_value_set& values) {
    const auto level = logging::extract<SeverityLevel>(SeverityName(), values);
    return level && static_cast<int>(*level) >= minSeverity;
  });
  minSeverity_ = minSeverity;
  initialised_.exchange(true);
  debugEnabled_.exchange(debugEnabled);
}

void Logger::Stop() {
  if (initialised_.exchange(false)) {
    // Lets every call that saw the logger ready finish its line before the file goes, for no
    // longer than the grace: a run's last line need not wait out the grace when none is left.
    const auto until = std::chrono::steady_clock::now() + kStopGrace;
    while (callsInFlight_.load() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(kStopPoll);
    }
  }
  impl_->FinishBackgroundWrite();
  // Written out while the file is still held: the hold goes with the backend, perhaps before
  // the library closes the file.
  if (impl_->sink) impl_->sink->flush();
  impl_->core->remove_all_sinks();
  impl_->sink.reset();
}

std::string Logger::Location(std::string_view sourcePath, int line) {
  return fmt::format("{}:{}", FileNamePart(sourcePath), line);
}

namespace {

// " [location] ", the start of every record's text.
void AppendLocationColumn(fmt::memory_buffer& text, std::string_view sourcePath, int line) {
  const auto name = FileNamePart(sourcePath);
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, line).ptr;
  const auto size = name.size() + 1 + static_cast<std::size_t>(end - digits);
  if (size <= kLocationWidth && !IsAscii(name)) {
    // The column is aligned by display width, which only fmt knows for other text.
    fmt::format_to(fmt::appender(text), " [{: >30.30}] ", Logger::Location(sourcePath, line));
    return;
  }
  if (size > kLocationWidth) {
    text.append(std::string_view(" ["));
    text.append(name);
    text.push_back(':');
    text.append(digits, end);
    text.append(std::string_view("] "));
    return;
  }
  // The usual case, put together in place: one append into the buffer instead of five.
  char column[kLocationWidth + 4];
  std::memset(column, ' ', sizeof column);
  column[1] = '[';
  auto* at = column + 2 + (kLocationWidth - size);
  at = std::copy(name.begin(), name.end(), at);
  *at++ = ':';
  at = std::copy(digits, end, at);
  *at = ']';
  text.append(column, column + sizeof column);
}

}  // namespace

std::string Logger::ThreadName(std::string_view name) {
  auto& state = CurrentThread();
  if (!name.empty() && name != state.tag) {
    state.tag = fmt::format("{:6.6}", name);
  } else if (name.empty() && state.tag.empty()) {
    state.tag = kBlankThreadTag;
  }
  return state.tag;
}

std::string Logger::ThreadTag() { return ThreadWithColumn().column; }

bool Logger::Accepts(LogLevel severity) const { return static_cast<int>(severity) >= minSeverity_.load(); }

void Logger::Write(LogLevel severity, const char* sourcePath, int line, MessageAppender appendMessage,
                   const void* context, RecordText& recordText) {
  // Column and message go together into a stack buffer, then once into the line as it is logged,
  // where its message is masked.
  auto& text = recordText.text;
  AppendLocationColumn(text, sourcePath, line);
  recordText.messageStart = text.size();
  appendMessage(context, text);
  auto& logged = recordText.line;
  logged.assign(text.data(), text.size());
  MaskLineFrom(logged, recordText.messageStart);
  recordText.complete = true;
  // The buffer goes before the record is written: with a record of many megabytes (a whole
  // policy) every copy held at that moment counts in the run's peak memory.
  text = fmt::memory_buffer();
  auto record = impl_->source.open_record(keywords::severity = static_cast<SeverityLevel>(severity));
  if (!record) return;
  // The message value a record stream would make, without setting up a stream per record.
  const auto value = logging::attributes::make_attribute_value(std::move(logged));
  record.attribute_values().insert(MessageName(), value);
  try {
    impl_->source.push_record(std::move(record));
  } catch (...) {
    // The console fallback shows the line, so it gets it back.
    recordText.complete = false;
    try {
      if (const auto held = value.extract<std::string>()) {
        recordText.line = *held;
        recordText.complete = true;
      }
    } catch (...) {
    }
    throw;
  }
}

void Logger::LogWhole(LogLevel severity, const char* sourcePath, int line, std::string_view rawFormat,
                      std::string message) {
  WriteWhole(severity, sourcePath, line, rawFormat, std::move(message), false);
}

void Logger::LogWholeMasked(LogLevel severity, const char* sourcePath, int line, std::string_view rawFormat,
                            std::string message) {
  WriteWhole(severity, sourcePath, line, rawFormat, std::move(message), true);
}

void Logger::WriteWhole(LogLevel severity, const char* sourcePath, int line, std::string_view rawFormat,
                        std::string message, bool masked) {
  if (severity == LogLevel::debug && !IsDebugEnabled()) return;
  const CallInFlight inFlight(callsInFlight_);
  if (!IsInitialized()) {
    WriteUninitialized(rawFormat);
    return;
  }
  std::size_t headSize = 0;
  // A line written in the background is masked there.
  const bool inBackground = message.size() >= kBackgroundLineSize;
  try {
    if (!Accepts(severity)) return;
    if (!masked && !inBackground) {
      MaskLineFrom(message, 0);
      masked = true;
    }
    auto record = impl_->source.open_record(keywords::severity = static_cast<SeverityLevel>(severity));
    if (!record) return;
    std::string head;
    impl_->head(head, kSeverityLetters[static_cast<int>(severity)]);
    fmt::memory_buffer column;
    AppendLocationColumn(column, sourcePath, line);
    head.append(column.data(), column.size());
    // In place: the message's buffer becomes the line (a move within its room, or one copy).
    message.insert(0, head);
    headSize = head.size();
    const auto sink = impl_->sink;
    if (!sink) return;
    const logging::record_view view = record.lock();
    if (inBackground) {
      impl_->WriteInBackground(view, std::move(message), headSize, masked, rawFormat);
      return;
    }
    sink->locked_backend()->consume(view, message);
  } catch (...) {
    WriteFailedLine(message, headSize, masked, rawFormat);
  }
}

void Logger::WriteFailedLine(std::string& line, std::size_t messageStart, bool masked,
                             std::string_view rawFormat) noexcept {
  try {
    if (!masked) {
      MaskLineFrom(line, messageStart);
      masked = true;
    }
  } catch (...) {
    // Without the room to mask the message, the format text stands in for it.
  }
  if (masked && messageStart <= line.size()) {
    WriteFailure(kMessageFailure, std::string_view(line).substr(messageStart));
  } else {
    WriteFailure(kMessageFailure, rawFormat);
  }
}

void Logger::WriteWithoutLocation(LogLevel severity, MessageAppender appendMessage, const void* context) {
  fmt::memory_buffer text;
  text.push_back(' ');
  appendMessage(context, text);
  std::string message(text.data(), text.size());
  MaskLineFrom(message, 1);
  auto record = impl_->source.open_record(keywords::severity = static_cast<SeverityLevel>(severity));
  if (!record) return;
  record.attribute_values().insert(MessageName(), logging::attributes::make_attribute_value(std::move(message)));
  impl_->source.push_record(std::move(record));
}

std::string_view Logger::FailurePrefixOf(LogLevel severity) {
  switch (severity) {
    case LogLevel::debug:
      return "FIX ME! Failed to log debug message! ";
    case LogLevel::info:
      return "FIX ME! Failed to log info message! ";
    case LogLevel::warning:
      return "FIX ME! Failed to log warning message! ";
    default:
      return "FIX ME! Failed to log error message! ";
  }
}

void Logger::WriteUninitialized(std::string_view rawFormat) {
  std::cerr << "Agent logger not initialized! Messages going to console only: " << rawFormat << std::endl;
}

void Logger::WriteFailure(std::string_view prefix, std::string_view rawFormat) {
  std::cerr << prefix << rawFormat << std::endl;
}

// Also runs on the failure paths of a log call, so it must not throw.
std::string Logger::Narrow(std::wstring_view text) { return ToUtf8(text); }

void Logger::BoundedUtf8::Put(wchar_t unit) {
  char bytes[4];
  const auto size = static_cast<std::size_t>(utf8::append(CodePointOf(unit), bytes) - bytes);
  if (leftOut == 0 && size <= room) {
    text->append(bytes, bytes + size);
    room -= size;
  } else {
    leftOut += size;
  }
}

void Logger::EndCut(fmt::memory_buffer& text, std::size_t start, std::size_t fullSize) {
  // What the cut may have split from its '@' is masked here, where the cut is known: the masking of
  // the whole line cannot tell. Masking only replaces text by plain ASCII, so cutting its result
  // back to the bound shows no more of the text.
  const std::size_t formatted = text.size() - start;
  const auto masked = string_utils::MaskUrlCredentialsOfCutText(std::string_view(text.data() + start, formatted));
  text.resize(start);
  text.append(masked.data(), masked.data() + masked.size());
  auto kept = std::min(masked.size(), logger::kMaxLogRecordBytes);
  // Back to the start of the last character when its bytes do not all fit.
  const auto* message = reinterpret_cast<const unsigned char*>(text.data() + start);
  std::size_t lead = kept;
  while (lead > 0 && (message[lead - 1] & 0xC0u) == 0x80u && kept - lead < 3) --lead;
  if (lead > 0) {
    const unsigned char first = message[lead - 1];
    const std::size_t length = first >= 0xF0u ? 4 : first >= 0xE0u ? 3 : first >= 0xC0u ? 2 : 1;
    if (lead - 1 + length > kept) kept = lead - 1;
  }
  text.resize(start + kept);
  // The bytes beyond what was formatted, and those of the (masked) formatted text cut off here.
  fmt::format_to(fmt::appender(text), fmt::runtime(logger::kLeftOutMarker), fullSize - formatted + (masked.size() - kept));
}

void Logger::AppendSystemErrorSuffix(fmt::memory_buffer& text, int errorCode) {
  const auto suffix = logger::FormatSystemError(errorCode);
  text.push_back(' ');
  text.append(suffix.data(), suffix.data() + suffix.size());
}

namespace logger {

std::string SystemErrorText(int errorCode) {
  // errno values stand for Windows error codes here; an errno without a name has no text.
  if (errorCode == 0 || ::strerrorname_np(errorCode) == nullptr) return {};
  char buffer[256];
  return std::string(::strerror_r(errorCode, buffer, sizeof buffer));
}

std::string FormatSystemError(int errorCode) {
  if (errorCode == 0) return {};
  const auto code = static_cast<std::uint32_t>(errorCode);
  constexpr std::uint32_t kFacilityWindows = 8;
  const auto lookup = ((code >> 16) & 0x1FFFu) == kFacilityWindows ? static_cast<int>(code & 0xFFFFu) : errorCode;
  const auto text = SystemErrorText(lookup);
  return text.empty() ? fmt::format("Error: {:#x}", errorCode) : fmt::format("Error: {:#x}, Message: {}", errorCode, text);
}

}  // namespace logger

namespace startup {

void InitLogger(const std::wstring& logPath, bool verbose) {
  // File names are UTF-8 bytes on this platform.
  const std::filesystem::path path(ToUtf8(logPath));
  Logger::Instance().Init(path.parent_path().string(), path.filename().string(), false, "v1.0", 0, true, 3'000'000, 40,
                          15'000'000, 0, 2, false);
  Logger::Instance().SetVerbose(verbose);
}

}  // namespace startup

}  // namespace halvo
