// Interim file logger: writes the line layout to one file; rotation and retention come with Boost.Log.
#include "common/logger/logger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include <utf8.h>

namespace halvo {
namespace {
std::mutex gFileMutex;
std::ofstream gFile;
constexpr const char kLetters[] = {'T', 'D', 'I', 'W', 'E', 'F'};
}  // namespace

Logger& Logger::Instance() {
  static Logger instance;
  return instance;
}

Logger::Logger() = default;
Logger::~Logger() { Stop(); }

void Logger::Init(const std::string& logDirectory, const std::string& logName, bool debugEnabled, const std::string&,
                  int minSeverity, bool, std::uint32_t, std::uint32_t, std::uint32_t, int, int, bool) {
  if (logDirectory.empty() || logName.empty()) return;
  if (IsInitialized()) Stop();
  std::filesystem::create_directories(logDirectory);
  {
    std::lock_guard lock(gFileMutex);
    gFile.open(std::filesystem::path(logDirectory) / (logName + ".log"), std::ios::out | std::ios::app);
  }
  minSeverity_ = minSeverity;
  initialised_ = true;
  debugEnabled_ = debugEnabled;
}

void Logger::Stop() {
  initialised_ = false;
  std::lock_guard lock(gFileMutex);
  if (gFile.is_open()) gFile.close();
}

std::string Logger::Location(std::string_view sourcePath, int line) {
  auto pos = sourcePath.rfind('/');
  if (pos == std::string_view::npos) pos = sourcePath.rfind('\\');
  const auto name = pos == std::string_view::npos ? sourcePath : sourcePath.substr(pos + 1);
  return fmt::format("{}:{}", name, line);
}

std::string Logger::ThreadName(std::string_view) { return "      "; }

std::string Logger::ThreadTag() {
  thread_local std::string column = fmt::format("{}:{}", ThreadName({}), static_cast<long>(::syscall(SYS_gettid)));
  return column;
}

bool Logger::Accepts(LogLevel severity) const { return static_cast<int>(severity) >= minSeverity_.load(); }

void Logger::Write(LogLevel severity, const char* sourcePath, int line, std::string message) {
  const auto location = Location(sourcePath, line);
  const auto column = location.size() <= 30 ? fmt::format(" [{: >30.30}] ", location) : fmt::format(" [{}] ", location);
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  auto text = fmt::format("{:02d}:{:02d}:{:02d}.{:03d} {} {:<13}{}{}", local.tm_hour, local.tm_min, local.tm_sec, millis,
                          kLetters[static_cast<int>(severity)], ThreadTag(), column, message);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::lock_guard lock(gFileMutex);
  gFile << text << std::flush;
}

void Logger::WriteUninitialized(std::string_view rawFormat) {
  std::cerr << "Agent logger not initialized! Messages going to console only: " << rawFormat << std::endl;
}

void Logger::WriteFailure(std::string_view prefix, std::string_view rawFormat) {
  std::cerr << prefix << rawFormat << std::endl;
}

std::string Logger::Narrow(std::wstring_view text) {
  std::string out;
  utf8::utf32to8(text.begin(), text.end(), std::back_inserter(out));
  return out;
}

std::string Logger::SystemErrorSuffix(int errorCode) { return logger::FormatSystemError(errorCode); }

namespace logger {
std::string SystemErrorText(int errorCode) {
  if (errorCode == 0) return {};
  char buffer[256];
  return std::string(strerror_r(errorCode, buffer, sizeof buffer));
}
std::string FormatSystemError(int errorCode) {
  if (errorCode == 0) return {};
  const auto text = SystemErrorText(errorCode);
  return text.empty() ? fmt::format("Error: {:#x}", errorCode) : fmt::format("Error: {:#x}, Message: {}", errorCode, text);
}
}  // namespace logger

namespace startup {
void InitLogger(const std::wstring& logPath, bool verbose) {
  const std::filesystem::path path(logPath);
  Logger::Instance().Init(path.parent_path().string(), path.filename().string(), false, "v1.0", 0, true, 3000000, 40,
                          15000000, 0, 2, false);
  Logger::Instance().SetVerbose(verbose);
}
}  // namespace startup

}  // namespace halvo
