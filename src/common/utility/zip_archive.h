#pragma once
// Reading a ZIP archive that is already in memory (decrypted catalog content).
// Entry names are lookup keys only: nothing here writes an entry to disk.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct zip;

namespace halvo {

namespace zip_archive {
// The largest entry that is read: far above any real catalog script, index or definition, and
// a bound on what a small archive that inflates hugely can make the program hold.
inline constexpr std::uint64_t kMaxEntryBytes = 64ull * 1024 * 1024;
}  // namespace zip_archive

class IZipArchive {
 public:
  virtual ~IZipArchive() = default;
  // The entry's uncompressed bytes, looked up by its exact stored name. Throws
  // std::runtime_error when the entry is missing, cannot be read, or declares or
  // inflates to more than the archive's entry limit; the archive stays usable after that.
  virtual std::vector<std::uint8_t> ReadFile(const std::string& name) = 0;
  // Every entry name once, in no defined order.
  virtual std::vector<std::string> ListFiles() = 0;
};

class ZipArchive final : public IZipArchive {
 public:
  // Keeps its own copy of the bytes. Throws std::out_of_range on empty bytes and
  // std::runtime_error when they are not a readable archive.
  explicit ZipArchive(std::vector<std::uint8_t> bytes, std::uint64_t maxEntryBytes = zip_archive::kMaxEntryBytes);
  ~ZipArchive() override;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::vector<std::uint8_t> ReadFile(const std::string& name) override;
  std::vector<std::string> ListFiles() override;

 private:
  struct Entry {
    std::uint64_t index = 0;
    std::uint64_t size = 0;
  };

  std::uint64_t maxEntryBytes_;
  ::zip* archive_ = nullptr;
  // libzip reads from this buffer in place, so it lives as long as the handle.
  std::vector<std::uint8_t> bytes_;
  std::unordered_map<std::string, Entry> entries_;
};

namespace zip_archive {
std::unique_ptr<IZipArchive> MakeZipArchive(std::vector<std::uint8_t> bytes,
                                            std::uint64_t maxEntryBytes = kMaxEntryBytes);
}  // namespace zip_archive

}  // namespace halvo
