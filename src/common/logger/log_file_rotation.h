#pragma once
// The logger's file side: Boost.Log's rotating text-file backend, made safe for records
// that are larger than the rotation size. Included only by the logger's own sources.
#include <cstdint>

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

}  // namespace halvo::logger
