#include "common/logger/log_file_rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iostream>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/named_lock.h"

namespace halvo::logger {

namespace sinks = boost::log::sinks;

namespace {

// Opens a log file for its lock only; never follows a link, never blocks on a FIFO put there.
int OpenForLock(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

platform::LockWait LogFolderWaits::Flock(int fd, int operation) noexcept {
  constexpr auto kNone = std::chrono::steady_clock::duration::zero();
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = platform::FlockBy(fd, operation, start + std::max(left_, kNone));
  if (outcome == platform::LockWait::TimedOut) {
    left_ = kNone;
  } else {
    left_ -= std::chrono::steady_clock::now() - start;
  }
  return outcome;
}

LogFileHold::LogFileHold(const std::filesystem::path& path, LogFolderWaits& waits) noexcept : fd_(OpenForLock(path)) {
  if (fd_ >= 0 && waits.Flock(fd_, LOCK_SH) != platform::LockWait::Acquired) {
    ::close(fd_);
    fd_ = -1;
  }
}

LogFileHold::LogFileHold(const std::filesystem::path& path) noexcept {
  LogFolderWaits waits;
  *this = LogFileHold(path, waits);
}

LogFileHold::~LogFileHold() {
  if (fd_ >= 0) ::close(fd_);
}

LogFileHold::LogFileHold(LogFileHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LogFileHold& LogFileHold::operator=(LogFileHold&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RecordFileCollector::RecordFileCollector(std::filesystem::path directory, std::string fileNamePattern,
                                         LogFolderLimits limits, LogFolderWaits waits)
    : directory_(std::move(directory)), fileNamePattern_(std::move(fileNamePattern)), limits_(limits), waits_(waits) {}

void RecordFileCollector::HoldOpenFile(const std::filesystem::path& path) noexcept {
  const bool firstFile = !std::exchange(firstFileOpened_, true);
  openFile_ = LogFileHold(path, waits_);
  try {
    openPath_ = path;
  } catch (...) {
    openPath_.clear();
  }
  if (!firstFile || fileNamePattern_.empty()) return;
  // The run's first file is new, or one that a run started just before it still writes or left
  // (the library appends to a file of the name it would give). Only now is it known which: the
  // other files keep to one fewer than the limit, so that with this one the folder holds the
  // limit either way.
  try {
    auto ownFiles = keptNames_;
    ownFiles.push_back(path.filename());
    auto limits = limits_;
    limits.maxFiles = limits.maxFiles > 0 ? limits.maxFiles - 1 : 0;
    PruneLogFolder(directory_, fileNamePattern_, limits, ownFiles, waits_);
  } catch (...) {
    // Without room for the names the folder is pruned at the next rotation.
  }
}

void RecordFileCollector::store_file(const boost::filesystem::path& /*path*/) {
  if (std::exchange(keepNextOut_, false)) {
    if (openFile_.Held()) {
      try {
        keptNames_.push_back(openPath_.filename());
        keptFiles_.push_back(std::move(openFile_));
      } catch (...) {
        // Without room to keep the lock the file is released, as any closed file.
      }
    }
    openFile_ = LogFileHold();
    return;
  }
  // Closed now: the file counts against the limits like any other, where it is.
  openFile_ = LogFileHold();
  if (!fileNamePattern_.empty()) PruneLogFolder(directory_, fileNamePattern_, limits_, keptNames_, waits_);
}

bool RecordFileCollector::is_in_storage(const boost::filesystem::path& path) const {
  // The library asks whether the file its first open would continue is there.
  std::error_code error;
  return std::filesystem::is_regular_file(directory_ / path.filename().string(), error);
}

sinks::file::scan_result RecordFileCollector::scan_for_files(sinks::file::scan_method method,
                                                             const boost::filesystem::path& pattern) {
  sinks::file::scan_result result;
  if (method == sinks::file::no_scan) return result;
  const auto namePattern = pattern.filename().string();
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    // The type comes with the listing; only a link is looked up, and one gone is passed over.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    std::optional<std::uint32_t> counter;
    if (method == sinks::file::scan_matching &&
        !MatchesLogFileName(namePattern, it->path().filename().string(), &counter)) {
      continue;
    }
    ++result.found_count;
    // The highest, allowing for a counter that went round past its largest value.
    constexpr std::uint32_t kHalfRange = 0x8000'0000u;
    if (counter && (!result.last_file_counter || *counter - *result.last_file_counter < kHalfRange)) {
      result.last_file_counter = *counter;
    }
  }
  return result;
}

RecordFileBackend::RecordFileBackend(std::uintmax_t rotationSize) : rotationSize_(rotationSize) {
  set_rotation_size(rotationSize);
}

void RecordFileBackend::SetCollector(boost::shared_ptr<RecordFileCollector> collector) {
  collector_ = std::move(collector);
  set_file_collector(collector_);
  text_file_backend::set_open_handler([this](stream_type& file) {
    stream_ = &file;
    if (collector_) collector_->HoldOpenFile(get_current_file_name().string());
    if (!openHandler_.empty()) openHandler_(file);
  });
}

void RecordFileBackend::set_open_handler(open_handler_type handler) { openHandler_ = std::move(handler); }

void RecordFileBackend::ConsumeAndCheck(const boost::log::record_view& record, const string_type& message) {
  errno = 0;
  text_file_backend::consume(record, message);
  // The stream only keeps a failed state; the system's reason is the errno its write left.
  const int error = errno;
  if (stream_ == nullptr || stream_->good() || std::exchange(writeFailureTold_, true)) return;
  const auto reason = error != 0 ? std::system_category().message(error) : std::string("the reason is unknown");
  std::cerr << fmt::format(kLogWriteFailedMessage, get_current_file_name().string(), reason) << std::endl;
}

void RecordFileBackend::consume(const boost::log::record_view& record, const string_type& message) {
  // The backend ends the line with a line feed of its own.
  if (message.size() + 1 < rotationSize_) {
    try {
      ConsumeAndCheck(record, message);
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
    ConsumeAndCheck(record, message);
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

bool MatchesLogFileName(std::string_view pattern, std::string_view name, std::optional<std::uint32_t>* counter) {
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
      case 'N': {
        const auto digits = name;
        if (!TakeDigits(name, 0)) return false;
        if (counter != nullptr) {
          std::uint32_t number = 0;
          const auto* first = digits.data();
          const auto* last = first + (digits.size() - name.size());
          const auto parsed = std::from_chars(first, last, number);
          if (parsed.ec == std::errc() && parsed.ptr == last) {
            *counter = number;
          } else {
            counter->reset();
          }
        }
        break;
      }
      default:
        return false;
    }
  }
  return name.empty();
}

std::size_t RemoveBeyondLimits(const std::vector<LogFileEntry>& oldestFirst, const LogFolderLimits& limits,
                               std::uintmax_t freeBytes, const std::function<bool(const LogFileEntry&)>& remove) {
  std::uintmax_t total = 0;
  for (const auto& file : oldestFirst) total += file.size;
  std::size_t count = oldestFirst.size();
  std::size_t removed = 0;
  for (std::size_t next = 0; next + 1 < oldestFirst.size(); ++next) {
    if (count <= limits.maxFiles && total <= limits.maxTotalBytes && freeBytes >= limits.minFreeBytes) break;
    // A file left (a live run holds it) still takes its place and its bytes in the folder.
    if (!remove(oldestFirst[next])) continue;
    const auto size = oldestFirst[next].size;
    total -= size;
    --count;
    freeBytes = size > std::numeric_limits<std::uintmax_t>::max() - freeBytes ? std::numeric_limits<std::uintmax_t>::max()
                                                                              : freeBytes + size;
    ++removed;
  }
  return removed;
}

std::size_t LogFilesToRemove(const std::vector<LogFileEntry>& oldestFirst, const LogFolderLimits& limits,
                             std::uintmax_t freeBytes) {
  return RemoveBeyondLimits(oldestFirst, limits, freeBytes, [](const LogFileEntry&) { return true; });
}

namespace {

// Pruners of one folder take turns by an exclusive lock on the folder itself, held from before the
// folder is listed until its files are removed: each sees what the one before it left, and a file
// it cannot lock is one a live run holds. A pruner waits on nothing else while it holds the turn,
// and for the turn itself only out of the run's waits: the holder may be a run that was stopped, or
// any process. A folder that cannot be opened or locked is pruned without turns.
class PrunersTurn {
 public:
  PrunersTurn(const std::filesystem::path& directory, LogFolderWaits& waits) noexcept {
    do {
      fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    const auto outcome = waits.Flock(fd_, LOCK_EX);
    if (outcome == platform::LockWait::Acquired) return;
    missed_ = outcome == platform::LockWait::TimedOut;
    ::close(fd_);
    fd_ = -1;
  }
  ~PrunersTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  PrunersTurn(const PrunersTurn&) = delete;
  PrunersTurn& operator=(const PrunersTurn&) = delete;

  // Another pruner held the turn past the run's waits: this one must not prune.
  bool Missed() const { return missed_; }

 private:
  int fd_ = -1;
  bool missed_ = false;
};

}  // namespace

bool RemoveLogFileUnlessHeld(const std::filesystem::path& path) noexcept {
  const int fd = OpenForLock(path);
  // Removed by another run since this one listed the folder.
  if (fd < 0) return errno == ENOENT;
  constexpr auto kTryOnce = std::chrono::steady_clock::time_point::min();
  bool left = platform::FlockBy(fd, LOCK_EX, kTryOnce) != platform::LockWait::Acquired;
  bool gone = false;
  if (!left) {
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) != 0) {
      left = true;
    } else if (::lstat(path.c_str(), &named) != 0) {
      gone = errno == ENOENT;
      left = !gone;
    } else {
      left = locked.st_dev != named.st_dev || locked.st_ino != named.st_ino;
    }
    // Removed whether this unlink takes the file or finds it gone; one that fails otherwise leaves
    // it for the next run, as before.
    if (!left && !gone) ::unlink(path.c_str());
  }
  ::close(fd);
  return !left;
}

bool PruneLogFolder(const std::filesystem::path& directory, std::string_view fileNamePattern,
                    const LogFolderLimits& limits, const std::vector<std::filesystem::path>& ownKept,
                    LogFolderWaits& waits) noexcept {
  namespace fs = std::filesystem;
  try {
    const PrunersTurn turn(directory, waits);
    if (turn.Missed()) return false;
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
      // This run keeps such a file out of the limits: the rest of the history is not removed for it.
      if (std::find(ownKept.begin(), ownKept.end(), it->path().filename()) != ownKept.end()) continue;
      std::error_code sizeError;
      std::error_code timeError;
      const auto size = fs::file_size(it->path(), sizeError);
      const auto written = fs::last_write_time(it->path(), timeError);
      if (sizeError || timeError) continue;
      found.push_back({{it->path(), size}, written});
    }
    if (found.size() < 2) return true;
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
    // A file taken by a run since it was looked at is passed over then.
    RemoveBeyondLimits(oldestFirst, limits, freeBytes,
                       [](const LogFileEntry& file) { return RemoveLogFileUnlessHeld(file.path); });
  } catch (...) {
    // Pruning is housekeeping: a failure leaves the files for the next run.
  }
  return true;
}

bool PruneLogFolder(const std::filesystem::path& directory, std::string_view fileNamePattern,
                    const LogFolderLimits& limits, const std::vector<std::filesystem::path>& ownKept) noexcept {
  LogFolderWaits waits;
  return PruneLogFolder(directory, fileNamePattern, limits, ownKept, waits);
}

}  // namespace halvo::logger
