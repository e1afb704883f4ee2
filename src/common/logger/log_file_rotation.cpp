#include "common/logger/log_file_rotation.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

namespace halvo::logger {

namespace sinks = boost::log::sinks;

RecordFileCollector::RecordFileCollector(boost::shared_ptr<sinks::file::collector> inner) : inner_(std::move(inner)) {}

void RecordFileCollector::store_file(const boost::filesystem::path& path) {
  if (std::exchange(keepNextOut_, false)) return;
  inner_->store_file(path);
}

bool RecordFileCollector::is_in_storage(const boost::filesystem::path& path) const { return inner_->is_in_storage(path); }

sinks::file::scan_result RecordFileCollector::scan_for_files(sinks::file::scan_method method,
                                                             const boost::filesystem::path& pattern) {
  return inner_->scan_for_files(method, pattern);
}

RecordFileBackend::RecordFileBackend(std::uintmax_t rotationSize) : rotationSize_(rotationSize) {
  set_rotation_size(rotationSize);
}

void RecordFileBackend::SetCollector(boost::shared_ptr<RecordFileCollector> collector) {
  collector_ = std::move(collector);
  set_file_collector(collector_);
}

void RecordFileBackend::consume(const boost::log::record_view& record, const string_type& message) {
  // The backend ends the line with a line feed of its own.
  if (message.size() + 1 < rotationSize_) {
    try {
      text_file_backend::consume(record, message);
      fileOpen_ = true;
    } catch (...) {
      // Whether a file is still open is unknown; never hand one to the collector twice.
      fileOpen_ = false;
      throw;
    }
    return;
  }
  if (std::exchange(fileOpen_, false)) rotate_file();
  set_rotation_size(std::numeric_limits<std::uintmax_t>::max());
  try {
    text_file_backend::consume(record, message);
  } catch (...) {
    set_rotation_size(rotationSize_);
    throw;
  }
  set_rotation_size(rotationSize_);
  if (collector_) collector_->KeepNextFileOut();
  rotate_file();
}

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Takes exactly count digits, or one or more when count is 0.
bool TakeDigits(std::string_view& name, std::size_t count) {
  std::size_t taken = 0;
  while (taken < name.size() && IsDigit(name[taken]) && (count == 0 || taken < count)) ++taken;
  if (taken == 0 || (count != 0 && taken != count)) return false;
  name.remove_prefix(taken);
  return true;
}

}  // namespace

bool MatchesLogFileName(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const char c = pattern.front();
    pattern.remove_prefix(1);
    if (c != '%') {
      if (name.empty() || name.front() != c) return false;
      name.remove_prefix(1);
      continue;
    }
    while (!pattern.empty() && IsDigit(pattern.front())) pattern.remove_prefix(1);  // a width
    if (pattern.empty()) return false;
    const char placeholder = pattern.front();
    pattern.remove_prefix(1);
    switch (placeholder) {
      case '%':
        if (name.empty() || name.front() != '%') return false;
        name.remove_prefix(1);
        break;
      case 'Y':
        if (!TakeDigits(name, 4)) return false;
        break;
      case 'm':
      case 'd':
      case 'H':
      case 'M':
      case 'S':
        if (!TakeDigits(name, 2)) return false;
        break;
      case 'N':
        if (!TakeDigits(name, 0)) return false;
        break;
      default:
        return false;
    }
  }
  return name.empty();
}

std::size_t LogFilesToRemove(const std::vector<LogFileEntry>& oldestFirst, const LogFolderLimits& limits,
                             std::uintmax_t freeBytes) {
  std::uintmax_t total = 0;
  for (const auto& file : oldestFirst) total += file.size;
  std::size_t count = oldestFirst.size();
  std::size_t removed = 0;
  while (count > 1 && (count > limits.maxFiles || total > limits.maxTotalBytes || freeBytes < limits.minFreeBytes)) {
    const auto size = oldestFirst[removed].size;
    total -= size;
    freeBytes = size > std::numeric_limits<std::uintmax_t>::max() - freeBytes ? std::numeric_limits<std::uintmax_t>::max()
                                                                              : freeBytes + size;
    --count;
    ++removed;
  }
  return removed;
}

void PruneLogFolder(const std::filesystem::path& directory, std::string_view fileNamePattern,
                    const LogFolderLimits& limits) noexcept {
  namespace fs = std::filesystem;
  try {
    struct Found {
      LogFileEntry entry;
      fs::file_time_type written;
    };
    std::vector<Found> found;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      // Links and folders are never the program's files, whatever their names.
      std::error_code statusError;
      if (!fs::is_regular_file(it->symlink_status(statusError)) || statusError) continue;
      if (!MatchesLogFileName(fileNamePattern, it->path().filename().string())) continue;
      std::error_code sizeError;
      std::error_code timeError;
      const auto size = fs::file_size(it->path(), sizeError);
      const auto written = fs::last_write_time(it->path(), timeError);
      if (sizeError || timeError) continue;
      found.push_back({{it->path(), size}, written});
    }
    if (found.size() < 2) return;
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return std::tie(a.written, a.entry.path) < std::tie(b.written, b.entry.path);
    });
    std::vector<LogFileEntry> oldestFirst;
    oldestFirst.reserve(found.size());
    for (auto& file : found) oldestFirst.push_back(std::move(file.entry));
    std::error_code spaceError;
    const auto space = fs::space(directory, spaceError);
    // Free space that cannot be read does not count against the files.
    const auto freeBytes = spaceError ? std::numeric_limits<std::uintmax_t>::max() : space.available;
    const auto removing = LogFilesToRemove(oldestFirst, limits, freeBytes);
    for (std::size_t i = 0; i < removing; ++i) {
      std::error_code removeError;
      fs::remove(oldestFirst[i].path, removeError);
    }
  } catch (...) {
    // Pruning is housekeeping: a failure leaves the files for the next run.
  }
}

}  // namespace halvo::logger
