#include "common/logger/log_file_rotation.h"

#include <limits>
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

}  // namespace halvo::logger
