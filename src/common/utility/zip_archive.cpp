#include "common/utility/zip_archive.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <zip.h>

namespace halvo {

namespace {
// Bytes read from an entry per step.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
}  // namespace

ZipArchive::ZipArchive(std::vector<std::uint8_t> bytes, std::uint64_t maxEntryBytes)
    : maxEntryBytes_(maxEntryBytes), bytes_(std::move(bytes)) {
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
  // Entries are read whole into memory: one that declares more than the limit is refused
  // before it is inflated. Below, the read stops one byte past the declared size, so an
  // entry that inflates to more than it declares is refused as well.
  const std::uint64_t declared = found->second.size;
  if (declared > maxEntryBytes_) {
    throw std::runtime_error(fmt::format("File in ZIP is larger than the limit of {} bytes: {}", maxEntryBytes_, name));
  }
  zip_file_t* file = zip_fopen_index(archive_, found->second.index, 0);
  if (file == nullptr) throw std::runtime_error("Failed to open file in ZIP: " + name);
  // The size an entry declares is only what the archive claims: memory grows with the
  // bytes the entry really delivers, so a forged size cannot make one huge allocation.
  std::vector<std::uint8_t> content;
  bool ok = true;
  try {
    for (;;) {
      const auto have = content.size();
      // One byte past the declared size shows an entry that delivers more than it declares.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunkBytes, declared - have + 1));
      content.resize(have + want);
      const zip_int64_t read = zip_fread(file, content.data() + have, want);
      content.resize(have + static_cast<std::size_t>(std::max<zip_int64_t>(read, 0)));
      if (read <= 0 || content.size() > declared) {
        ok = read == 0;
        break;
      }
    }
  } catch (...) {
    zip_fclose(file);
    throw;
  }
  zip_fclose(file);
  // A short read would hand back zero bytes as content, so it counts as a failure.
  if (!ok || content.size() != declared) throw std::runtime_error("Failed to read file in ZIP: " + name);
  return content;
}

std::vector<std::string> ZipArchive::ListFiles() {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

namespace zip_archive {
std::unique_ptr<IZipArchive> MakeZipArchive(std::vector<std::uint8_t> bytes, std::uint64_t maxEntryBytes) {
  return std::make_unique<ZipArchive>(std::move(bytes), maxEntryBytes);
}
}  // namespace zip_archive

}  // namespace halvo
