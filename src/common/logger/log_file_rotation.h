#pragma once
// The logger's file side: Boost.Log's rotating text-file backend, made safe for records
// that are larger than the rotation size. Included only by the logger's own sources.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

#include "platform/named_lock.h"

namespace halvo::logger {

// What the log folder keeps of the program's log files.
struct LogFolderLimits {
  std::uintmax_t maxFiles = 0;
  std::uintmax_t maxTotalBytes = 0;
  std::uintmax_t minFreeBytes = 0;  // left free on the volume
};

// How long a run waits at most, in all, for the log folder's turn (see PruneLogFolder) and for its
// holds on the files it opens (see LogFileHold): a run that is stopped or stuck while it prunes, or
// any process that holds a lock on the folder, holds no other run up for longer.
inline constexpr std::chrono::seconds kPrunersTurnWait{5};

// What one run may still wait for the log folder's turn and for its holds on files: every wait
// comes out of it, so however often the run prunes or opens a file, it waits kPrunersTurnWait at
// most in all. Once a wait has run out, each later one tries once without waiting. Used by one
// thread at a time (the one that writes the run's log).
class LogFolderWaits {
 public:
  explicit LogFolderWaits(std::chrono::steady_clock::duration bound = kPrunersTurnWait) : left_(bound) {}

  // Takes a flock (LOCK_EX or LOCK_SH) on fd, waiting no longer than is left, and counts the wait
  // (see platform::FlockBy).
  platform::LockWait Flock(int fd, int operation) noexcept;
  // Whether a wait has run out: the next waits only try.
  bool RanOut() const { return left_ <= std::chrono::steady_clock::duration::zero(); }

 private:
  std::chrono::steady_clock::duration left_;
};

// A shared lock on a log file, held while this object lives: pruning (by this run or any other)
// passes over a file that a live run still writes. Locks belong to the open descriptor, so the
// file the logging library writes through is locked through a descriptor of our own.
class LogFileHold {
 public:
  LogFileHold() = default;
  // Waits while a pruner holds the file (it holds its lock only to remove the file), out of the
  // run's waits: once they have run out the file is written without a hold (Held() is false).
  LogFileHold(const std::filesystem::path& path, LogFolderWaits& waits) noexcept;
  // With waits of its own.
  explicit LogFileHold(const std::filesystem::path& path) noexcept;
  ~LogFileHold();
  LogFileHold(LogFileHold&& other) noexcept;
  LogFileHold& operator=(LogFileHold&& other) noexcept;
  LogFileHold(const LogFileHold&) = delete;
  LogFileHold& operator=(const LogFileHold&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The file collector of the run's log: it holds the run's lock on the file being written (see
// LogFileHold), and applies the folder's limits by PruneLogFolder once the run's first file is open
// (with one place left for that file) and after each file is stored, so that files other runs still
// write are passed over; the library's own collector would remove them like any other. A file that
// was closed because it holds one record larger than the rotation size is kept out of the limits:
// retention must not delete the rest of the history to make room for it. From the next start on it
// counts like any other old file.
//
// Every wait of these, and of the pruning at the run's start, comes out of the run's waits: the
// start's are handed over.
//
// Its look for the files of earlier runs (for the file counter to go on from) reads the names only:
// it never asks about a file that another run's pruning, or any process, may remove meanwhile.
class RecordFileCollector final : public boost::log::sinks::file::collector {
 public:
  RecordFileCollector(std::filesystem::path directory, std::string fileNamePattern, LogFolderLimits limits,
                      LogFolderWaits waits);

  // The kept file stays locked until the run ends: it is the run's own, as the open one.
  void KeepNextFileOut() { keepNextOut_ = true; }
  // The file the backend has just opened. The run's first prunes the folder, with a place left for it.
  void HoldOpenFile(const std::filesystem::path& path) noexcept;

  void store_file(const boost::filesystem::path& path) override;
  bool is_in_storage(const boost::filesystem::path& path) const override;
  // The files the pattern's name gives in the folder and the highest counter among them; a file
  // found in the listing is counted whether or not it is still there by then.
  boost::log::sinks::file::scan_result scan_for_files(boost::log::sinks::file::scan_method method,
                                                      const boost::filesystem::path& pattern) override;

 private:
  std::filesystem::path directory_;
  std::string fileNamePattern_;
  LogFolderLimits limits_;
  LogFolderWaits waits_;
  bool keepNextOut_ = false;
  bool firstFileOpened_ = false;
  LogFileHold openFile_;
  std::filesystem::path openPath_;
  std::vector<LogFileHold> keptFiles_;
  // Their names, which pruning after a rotation leaves out of the count.
  std::vector<std::filesystem::path> keptNames_;
};

// Told on the standard error stream at the first write to the log file that fails in a run, with
// the file and the system's reason; the lines after it are still tried (the library closes a
// failed file at the next line and opens one anew).
inline constexpr std::string_view kLogWriteFailedMessage = "Failed to write to log file <{}>: {}";

// The library's backend left alone would rotate without end on a record that cannot fit
// a fresh file. Here such a record is written whole into a file of its own (the current
// file is closed first when it holds anything), and the next record starts the next file.
// Smaller records rotate as the library does: a record that would bring the current file
// to the rotation size goes to a new file.
//
// The library's file stream takes a failed write (a full disk) without a word: the first one is
// told here (kLogWriteFailedMessage).
class RecordFileBackend final : public boost::log::sinks::text_file_backend {
 public:
  explicit RecordFileBackend(std::uintmax_t rotationSize);

  void SetCollector(boost::shared_ptr<RecordFileCollector> collector);
  // Hides the base's: the base's handler is ours, which locks each file it opens and then calls
  // this one.
  void set_open_handler(open_handler_type handler);

  // Hides the base's consume: the synchronous sink front end calls the backend's type.
  void consume(const boost::log::record_view& record, const string_type& message);

 private:
  // Writes the record through the library and tells the first write that failed.
  void ConsumeAndCheck(const boost::log::record_view& record, const string_type& message);

  std::uintmax_t rotationSize_;
  bool fileOpen_ = false;  // a file was opened and written since the last rotation of ours
  stream_type* stream_ = nullptr;  // the library's file stream, as its open handler last saw it
  bool writeFailureTold_ = false;
  boost::shared_ptr<RecordFileCollector> collector_;
  open_handler_type openHandler_;
};

struct LogFileEntry {
  std::filesystem::path path;
  std::uintmax_t size = 0;
};

// Whether a file name is one that the file-name pattern gives: "%Y" four digits, "%m", "%d", "%H",
// "%M", "%S" two digits each, "%N" (any width given, as in "%1N") one or more digits, "%%" a
// percent sign; the rest stands for itself. A pattern with any other placeholder matches nothing.
// When given, counter gets the number of the name's last "%N" where it fits in 32 bits.
bool MatchesLogFileName(std::string_view pattern, std::string_view name,
                        std::optional<std::uint32_t>* counter = nullptr);

// Offers the files, oldest first, to remove until the rest keep within the limits; the newest is
// never offered. remove answers true when the file was removed or is already gone (another run's
// pruning took it first): either way it no longer counts. It answers false for a file it leaves
// (a live run holds it, or it could not be asked): that file still counts against the limits, and
// the next-oldest is offered, until the limits hold or no file is left to offer. freeBytes is what
// the volume has free now; each file removed or gone adds its size. The number of files removed
// or gone.
std::size_t RemoveBeyondLimits(const std::vector<LogFileEntry>& oldestFirst, const LogFolderLimits& limits,
                               std::uintmax_t freeBytes, const std::function<bool(const LogFileEntry&)>& remove);

// How many of the files, oldest first, go so that the rest keep within the limits (none held).
std::size_t LogFilesToRemove(const std::vector<LogFileEntry>& oldestFirst, const LogFolderLimits& limits,
                             std::uintmax_t freeBytes);

// Removes a log file under an exclusive lock taken without waiting, and only while its name still
// names the locked file. True when it was removed or is already gone (opening it or looking up its
// name finds nothing: another run's pruning took it); an unlink that fails is left for the next
// run and answers true as well. False when the file stays: a live run holds it (see LogFileHold),
// or it could not be asked for any other reason (it cannot be opened, locked or looked at, or its
// name now names another file).
bool RemoveLogFileUnlessHeld(const std::filesystem::path& path) noexcept;

// Applies the limits to the regular files in the folder whose names the pattern gives, removing
// the oldest (by last write) first (see RemoveLogFileUnlessHeld). Files of other names, links and
// folders are never touched, nor is a file that a live run holds (see LogFileHold) or that cannot
// be asked: such a file still counts, so the oldest closed files go in its place. A file already
// gone when its turn comes counts as removed. Pruners of one folder, in this run or others, take
// turns by an exclusive lock on the folder and list it only in their turn, so that however many
// prune at once the folder never ends below the limits; a folder that cannot be locked is pruned
// without turns. The turn is waited for out of the run's waits (tried once when they have run
// out): without it nothing is looked at or removed, and a later pruning (the next rotation, the
// next run) brings the folder back to its limits. The files named in ownKept (this run's files that
// hold one huge record each, see RecordFileCollector) are neither removed nor counted. False when
// the turn did not come; never throws.
bool PruneLogFolder(const std::filesystem::path& directory, std::string_view fileNamePattern,
                    const LogFolderLimits& limits, const std::vector<std::filesystem::path>& ownKept,
                    LogFolderWaits& waits) noexcept;
// With waits of its own.
bool PruneLogFolder(const std::filesystem::path& directory, std::string_view fileNamePattern,
                    const LogFolderLimits& limits, const std::vector<std::filesystem::path>& ownKept = {}) noexcept;

}  // namespace halvo::logger
