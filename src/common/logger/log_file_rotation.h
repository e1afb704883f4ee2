#pragma once
// The logger's file side: Boost.Log's rotating text-file backend, made safe for records
// that are larger than the rotation size. Included only by the logger's own sources.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

namespace halvo::logger {

// Hands closed files to the library's collector, except a file that was closed because
// it holds one record larger than the rotation size: retention must not delete the rest
// of the history to make room for it. Such a file is left where it is; from the next
// start on the collector finds it like any other old file.
class RecordFileCollector final : public boost::log::sinks::file::collector {
 public:
  explicit RecordFileCollector(boost::shared_ptr<boost::log::sinks::file::collector> inner);

  void KeepNextFileOut() { keepNextOut_ = true; }

  void store_file(const boost::filesystem::path& path) override;
  bool is_in_storage(const boost::filesystem::path& path) const override;
  boost::log::sinks::file::scan_result scan_for_files(boost::log::sinks::file::scan_method method,
                                                      const boost::filesystem::path& pattern) override;

 private:
  boost::shared_ptr<boost::log::sinks::file::collector> inner_;
  bool keepNextOut_ = false;
};

// The library's backend left alone would rotate without end on a record that cannot fit
// a fresh file. Here such a record is written whole into a file of its own (the current
// file is closed first when it holds anything), and the next record starts the next file.
// Smaller records rotate as the library does: a record that would bring the current file
// to the rotation size goes to a new file.
class RecordFileBackend final : public boost::log::sinks::text_file_backend {
 public:
  explicit RecordFileBackend(std::uintmax_t rotationSize);

  void SetCollector(boost::shared_ptr<RecordFileCollector> collector);

  // Hides the base's consume: the synchronous sink front end calls the backend's type.
  void consume(const boost::log::record_view& record, const string_type& message);

 private:
  std::uintmax_t rotationSize_;
  bool fileOpen_ = false;  // a file was opened and written since the last rotation of ours
  boost::shared_ptr<RecordFileCollector> collector_;
};

// What the log folder keeps of the program's log files.
struct LogFolderLimits {
  std::uintmax_t maxFiles = 0;
  std::uintmax_t maxTotalBytes = 0;
  std::uintmax_t minFreeBytes = 0;  // left free on the volume
};

struct LogFileEntry {
  std::filesystem::path path;
  std::uintmax_t size = 0;
};

// Whether a file name is one that the file-name pattern gives: "%Y" four digits, "%m", "%d", "%H",
// "%M", "%S" two digits each, "%N" (any width given, as in "%1N") one or more digits, "%%" a
// percent sign; the rest stands for itself. A pattern with any other placeholder matches nothing.
bool MatchesLogFileName(std::string_view pattern, std::string_view name);

// How many of the files, oldest first, go so that the rest keep within the limits; the newest is
// always kept. freeBytes is what the volume has free now; each file removed adds its size.
std::size_t LogFilesToRemove(const std::vector<LogFileEntry>& oldestFirst, const LogFolderLimits& limits,
                             std::uintmax_t freeBytes);

// Applies the limits to the regular files in the folder whose names the pattern gives, removing
// the oldest (by last write) first. Files of other names, links and folders are never touched.
// The library's collector applies the same limits only when a file rotates, and only to files it
// has seen since the run started. Never throws.
void PruneLogFolder(const std::filesystem::path& directory, std::string_view fileNamePattern,
                    const LogFolderLimits& limits) noexcept;

}  // namespace halvo::logger
