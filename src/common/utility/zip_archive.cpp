#include "common/utility/zip_archive.h"

#include <stdexcept>

#include <zip.h>

namespace halvo {

ZipArchive::ZipArchive(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
  if (bytes_.empty()) throw std::out_of_range("ZIP data is empty");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error("Could not create zip_source: " + text);
  }
  archive_ = zip_open_from_source(source, 0, &error);
  zip_error_fini(&error);
  if (archive_ == nullptr) {
    zip_source_free(source);
    throw std::runtime_error("Could not open ZIP in memory.");
  }
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive_, index, 0);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (name == nullptr || zip_stat_index(archive_, index, 0, &stat) != 0) continue;
    entries_[name] = Entry{index, stat.size};
  }
}

ZipArchive::~ZipArchive() {
  // Read-only use: discard, so nothing is ever written back.
  if (archive_ != nullptr) zip_discard(archive_);
}

std::vector<std::uint8_t> ZipArchive::ReadFile(const std::string& name) {
  const auto found = entries_.find(name);
  if (found == entries_.end()) throw std::runtime_error("File not found in ZIP: " + name);
  zip_file_t* file = zip_fopen_index(archive_, found->second.index, 0);
  if (file == nullptr) throw std::runtime_error("Failed to open file in ZIP: " + name);
  std::vector<std::uint8_t> content;
  try {
    content.resize(found->second.size);
  } catch (...) {
    zip_fclose(file);
    throw;
  }
  const zip_int64_t read = zip_fread(file, content.data(), content.size());
  zip_fclose(file);
  // A short read would hand back zero bytes as content, so it counts as a failure.
  if (read < 0 || static_cast<std::uint64_t>(read) != content.size()) {
    throw std::runtime_error("Failed to read file in ZIP: " + name);
  }
  return content;
}

std::vector<std::string> ZipArchive::ListFiles() {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

namespace zip_archive {
std::unique_ptr<IZipArchive> MakeZipArchive(std::vector<std::uint8_t> bytes) {
  return std::make_unique<ZipArchive>(std::move(bytes));
}
}  // namespace zip_archive

}  // namespace halvo
