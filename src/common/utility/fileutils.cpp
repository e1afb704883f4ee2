#include "common/utility/fileutils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <utf8.h>

#include "common/utility/string_utils.h"
#include "common/logger/logger.h"
#include "platform/file_modes.h"

namespace halvo::fileutils {
namespace fs = std::filesystem;
namespace {

// '\\' twice: the set is kept as the ten bytes it always had.
constexpr std::string_view kInvalidFileNameChars = "\"*<>?\\\\/|:";
// Owner and group rwx, replacing what was there; makes a denied removal possible.
constexpr fs::perms kPermissionRepairMask = fs::perms::owner_all | fs::perms::group_all;
// Read size for the part of a file beyond its announced size.
constexpr std::size_t kReadBlockSize = 64 * 1024;
// Bytes a file copy moves per read and write, and per call when the kernel copies.
constexpr std::size_t kCopyBlockSize = 1024 * 1024;
constexpr std::size_t kKernelCopyBytes = 64 * 1024 * 1024;

std::error_code LastError() { return {errno, std::generic_category()}; }

// Copies the rest of one open file into another: inside the kernel where the file systems allow
// it, else through a buffer.
std::error_code CopyContent(int in, int out) {
  for (;;) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyBytes, 0);
    if (copied == 0) return {};
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return LastError();
    break;
  }
  std::vector<char> buffer(kCopyBlockSize);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (got == 0) return {};
    if (const auto error = WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return error;
  }
}

bool IsAccessDenied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// File names are UTF-8 here; one that is not is matched byte by byte.
std::wstring WideFileName(const fs::path& path) {
  const std::string name = path.filename().string();
  std::wstring wide;
  try {
    utf8::utf8to32(name.begin(), name.end(), std::back_inserter(wide));
  } catch (const utf8::exception&) {
    wide = string_utils::WidenAscii(name);
  }
  return wide;
}

void AppendMatchingFiles(const fs::path& folder, std::vector<fs::directory_entry>& files, const std::wstring& pattern,
                         std::optional<std::wregex>& compiled) {
  std::error_code error;
  const auto status = fs::status(folder, error);
  if (status.type() == fs::file_type::none || status.type() == fs::file_type::not_found || !fs::is_directory(status)) {
    return;
  }
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_symlink()) continue;
    if (entry.is_directory()) {
      AppendMatchingFiles(entry.path(), files, pattern, compiled);
      continue;
    }
    if (!pattern.empty()) {
      if (!compiled) compiled.emplace(pattern, std::regex_constants::ECMAScript);
      if (!std::regex_match(WideFileName(entry.path()), *compiled)) continue;
    }
    files.push_back(entry);
  }
}

// Oldest first; a time that cannot be read sorts as the earliest.
void SortOldestFirst(std::vector<fs::directory_entry>& files) {
  std::vector<std::pair<fs::file_time_type, fs::directory_entry>> timed;
  timed.reserve(files.size());
  for (auto& file : files) {
    std::error_code error;
    auto time = fs::last_write_time(file.path(), error);
    if (error) time = fs::file_time_type::min();
    timed.emplace_back(time, std::move(file));
  }
  std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  files.clear();
  for (auto& [time, file] : timed) files.push_back(std::move(file));
}

// Creates the file's folder, with its ancestors, when it is missing.
std::error_code CreateParent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  std::error_code error;
  if (parent.empty() || fs::is_directory(fs::status(parent, error))) return {};
  platform::CreateFolders(parent, error);
  return error;
}

// Replaces the content of a file in an existing folder with all of the bytes. Closing counts:
// some file systems report a failed write only then.
tl::expected<void, FileWriteFailure> ReplaceContent(const fs::path& path, std::string_view content) {
  using Kind = FileWriteFailure::Kind;
  const int fd = platform::OpenCreating(path, O_WRONLY | O_TRUNC);
  if (fd < 0) return tl::make_unexpected(FileWriteFailure{Kind::kOpen, LastError()});
  std::error_code error = WriteAll(fd, content);
  if (::close(fd) != 0 && !error) error = LastError();
  if (error) return tl::make_unexpected(FileWriteFailure{Kind::kWrite, error});
  return {};
}

// The texts of a failed file write, whichever routine wrote the file.
constexpr std::string_view kWriteFailedMessage = "Failed to write to file {}, error: {} {}";
constexpr std::string_view kFolderFailedMessage = "Failed to create directory <{}>, error: {}";

// Creates the file's missing parent folders; a failure is logged with the folder's name.
std::error_code CreateParentLogged(const fs::path& path) {
  const auto error = CreateParent(path);
  if (error) {
    const fs::path parent = path.parent_path();
    HALVO_LOG_ERROR(kFolderFailedMessage, parent.string(),
                    fs::filesystem_error("cannot create directory", parent, error).what());
  }
  return error;
}

// The error's text is the filesystem_error what() of the failed step, so the line tells an open
// that failed from bytes that did not all land; the system's text for the error number follows.
void LogWriteFailure(const fs::path& path, const FileWriteFailure& failure) {
  const char* step = failure.kind == FileWriteFailure::Kind::kOpen ? "cannot open file" : "cannot write file";
  HALVO_LOG_ERROR(kWriteFailedMessage, path.string(), fs::filesystem_error(step, path, failure.error).what(),
                  std::generic_category().message(failure.error.value()));
}

std::int64_t SecondsSinceEpoch(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

}  // namespace

std::error_code WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void PrepareForWrite(char* data, std::size_t size) {
  if (size < kPrepareForWriteMinimum) return;
  // The pages a large buffer will wholly be written with are set up in one call rather than one
  // fault each. Kernels before 5.14 do not know the advice; the buffer then fills as before.
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + pageSize - 1) & ~(pageSize - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(pageSize - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::size_t ReadUpTo(int fd, char* data, std::size_t count, int& error) {
  std::size_t delivered = 0;
  while (delivered < count) {
    const ssize_t n = ::read(fd, data + delivered, count - delivered);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    delivered += static_cast<std::size_t>(n);
  }
  return delivered;
}

std::string DescribeFailure(const FileReadFailure& failure) {
  switch (failure.kind) {
    case FileReadFailure::Kind::kNotRegular:
      return fmt::format("error: {}; it is not a regular file", failure.error);
    case FileReadFailure::Kind::kTooLarge:
      return fmt::format("error: {}; it is larger than the limit of {} bytes", failure.error, failure.maxSize);
    default:
      return fmt::format("error: {}", failure.error);
  }
}

namespace {

// The size of the parts a read hands over while it goes on.
constexpr std::size_t kHandOverPartSize = 1024 * 1024;

// Reads count bytes into data as ReadUpTo does, on a thread of its own, handing each part to
// consume on this thread as soon as it is in; the bytes read.
std::size_t ReadHandingOver(int fd, char* data, std::size_t count, int& error, const TextPartConsumer& consume) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t filled = 0;  // guarded by mutex, as are done and the reader's error
  bool done = false;
  int readerError = 0;
  std::thread reader;
  try {
    reader = std::thread([&] {
      std::size_t at = 0;
      while (true) {
        int partError = 0;
        const std::size_t part = std::min(kHandOverPartSize, count - at);
        const std::size_t got = part == 0 ? 0 : ReadUpTo(fd, data + at, part, partError);
        at += got;
        const bool end = got < part || part == 0 || at == count;
        {
          const std::lock_guard lock(mutex);
          filled = at;
          done = end;
          readerError = partError;
        }
        changed.notify_one();
        if (end) return;
      }
    });
  } catch (const std::system_error&) {
    // No thread to read with: the whole text is read first and handed over in one part.
    const std::size_t got = ReadUpTo(fd, data, count, error);
    if (got != 0) consume(std::string_view(data, got));
    return got;
  }
  std::size_t consumed = 0;
  while (true) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return filled > consumed || done; });
    const std::size_t upTo = filled;
    const bool finished = done;
    lock.unlock();
    if (upTo > consumed) consume(std::string_view(data + consumed, upTo - consumed));
    consumed = upTo;
    if (finished) break;
  }
  reader.join();
  error = readerError;
  return consumed;
}

tl::expected<std::string, FileReadFailure> ReadRegularFileWith(const std::string& path, std::uintmax_t maxSize,
                                                               const TextPartConsumer* consume) {
  using Kind = FileReadFailure::Kind;
  const auto fail = [maxSize](Kind kind, int error) {
    return tl::make_unexpected(FileReadFailure{kind, error, maxSize});
  };
  // Opened without blocking: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(Kind::kOpen, errno);
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(Kind::kOpen, errno);
  if (!S_ISREG(status.st_mode)) return fail(Kind::kNotRegular, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  if (static_cast<std::uintmax_t>(status.st_size) > maxSize) return fail(Kind::kTooLarge, EFBIG);
  // The text goes straight into one buffer of the file's size: a large policy must not
  // pass through a growing temporary and a copy.
  int readError = 0;
  std::string content;
  content.resize_and_overwrite(static_cast<std::size_t>(status.st_size), [&](char* data, std::size_t count) {
    PrepareForWrite(data, count);
    if (consume != nullptr && count > kHandOverPartSize) return ReadHandingOver(fd, data, count, readError, *consume);
    const std::size_t got = ReadUpTo(fd, data, count, readError);
    if (consume != nullptr && got != 0) (*consume)(std::string_view(data, got));
    return got;
  });
  // Whatever the size did not announce (a file still growing, or one such as those
  // under /proc that reports no size).
  char block[kReadBlockSize];
  while (readError == 0) {
    const std::size_t delivered = ReadUpTo(fd, block, sizeof block, readError);
    if (delivered == 0) break;
    if (content.size() + delivered > maxSize) return fail(Kind::kTooLarge, EFBIG);
    content.append(block, delivered);
    if (consume != nullptr) (*consume)(std::string_view(block, delivered));
  }
  if (readError != 0) return fail(Kind::kRead, readError);
  return content;
}

}  // namespace

tl::expected<std::string, FileReadFailure> TryReadRegularFile(const std::string& path, std::uintmax_t maxSize) {
  return ReadRegularFileWith(path, maxSize, nullptr);
}

tl::expected<std::string, FileReadFailure> TryReadRegularFile(const std::string& path, std::uintmax_t maxSize,
                                                              const TextPartConsumer& consume) {
  return ReadRegularFileWith(path, maxSize, &consume);
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::uintmax_t maxSize) {
  auto content = TryReadRegularFile(path, maxSize);
  if (!content) {
    HALVO_LOG_ERROR("Failed to read file <{}>, {}", path, DescribeFailure(content.error()));
    return std::nullopt;
  }
  return std::move(*content);
}

std::string ReadFile(const std::string& path) {
  auto content = ReadRegularFile(path, kMaxReadFileSize);
  return content ? std::move(*content) : std::string();
}

void WriteFile(const fs::path& path, std::string_view content) {
  if (!EnsureParentDirectory(path)) return;
  if (const auto written = ReplaceContent(path, content); !written) LogWriteFailure(path, written.error());
}

tl::expected<void, FileWriteFailure> WriteWholeFile(const fs::path& path, std::string_view content) {
  using Kind = FileWriteFailure::Kind;
  tl::expected<void, FileWriteFailure> written;
  if (const auto error = CreateParentLogged(path)) {
    written = tl::make_unexpected(FileWriteFailure{Kind::kFolder, error});
  } else {
    written = ReplaceContent(path, content);
    if (!written) LogWriteFailure(path, written.error());
  }
  if (written) return written;
  const auto& failure = written.error();
  // Only a regular file: a link is left as it is, and so is a device it led to.
  std::error_code ignored;
  if (failure.kind == Kind::kWrite && fs::is_regular_file(fs::symlink_status(path, ignored))) RemoveWithRetries(path);
  return written;
}

bool EnsureParentDirectory(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) {
    HALVO_LOG_DEBUG("File path <{}> does not have a parent path", path.string());
    return true;
  }
  return !CreateParentLogged(path);
}

void EnsureDirectory(const fs::path& folder) {
  std::error_code error;
  const auto status = fs::status(folder, error);
  if (status.type() != fs::file_type::none && status.type() != fs::file_type::not_found) return;
  HALVO_LOG_WARN("Directory '{}' does not exist, error: '{}'. Creating it.", folder.string(), error.message());
  std::error_code createError;
  if (!platform::CreateFolders(folder, createError)) {
    HALVO_LOG_ERROR("Cannot create directory '{}', error: '{}'", folder.string(), createError.message());
  }
}

void ListFilesRecursive(const fs::path& folder, std::vector<fs::directory_entry>& files, const std::wstring& pattern) {
  files.clear();
  std::optional<std::wregex> compiled;  // compiled at the first candidate
  AppendMatchingFiles(folder, files, pattern, compiled);
}

void ListFilesMatching(const fs::path& folder, std::vector<fs::directory_entry>& files, const std::string& pattern) {
  try {
    ListFilesRecursive(folder, files, string_utils::WidenAscii(pattern));
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to get list of files under {}, error: {}", folder.string(), e.what());
  }
}

bool IsValidFileName(std::string_view name) {
  if (!name.empty() && name.find_first_of(kInvalidFileNameChars) != std::string_view::npos) return false;
  if (name.find('.') == std::string_view::npos || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

bool RemoveWithRetries(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (status.type() == fs::file_type::none || status.type() == fs::file_type::not_found) return false;
  fs::remove(path, error);
  if (!error) return true;
  if (!IsAccessDenied(error)) {
    HALVO_LOG_ERROR("Attempt to remove {} but failed (error != 5): {}", path.string(), error.message());
    return false;
  }
  fs::permissions(path, kPermissionRepairMask, fs::perm_options::replace, error);
  if (error) {
    HALVO_LOG_ERROR("Attempt to remove {} but failed (set permissions): {}", path.string(), error.message());
    return false;
  }
  fs::remove(path, error);
  if (error) {
    HALVO_LOG_ERROR("Attempt to remove {} but failed (final): {}", path.string(), error.message());
    return false;
  }
  return true;
}

bool WrittenBeforeSecondOf(const fs::path& path, std::chrono::system_clock::time_point cutoff, std::error_code& error) {
  const auto written = fs::last_write_time(path, error);
  if (error) return false;
  return SecondsSinceEpoch(std::chrono::file_clock::to_sys(written)) < SecondsSinceEpoch(cutoff);
}

void CleanupOldFiles(const fs::path& folder, const std::string& pattern, std::chrono::system_clock::time_point cutoff,
                     int minimumToKeep, int maximumCount) {
  try {
    EnsureDirectory(folder);
    std::vector<fs::directory_entry> files;
    ListFilesMatching(folder, files, pattern);
    // Signed on purpose: a minimum above the count must give no deletions, not a huge number.
    const auto count = static_cast<std::int64_t>(files.size());
    std::int64_t ageDeletions = count - minimumToKeep;
    std::int64_t countDeletions = 0;
    if (maximumCount > 0 && maximumCount < count) {
      countDeletions = count - maximumCount;
      ageDeletions = std::int64_t{maximumCount} - minimumToKeep;
    }
    if (ageDeletions <= 0 && countDeletions <= 0) return;
    SortOldestFirst(files);
    for (const auto& file : files) {
      if (countDeletions > 0) {
        RemoveWithRetries(file.path());
        --countDeletions;
        continue;
      }
      if (ageDeletions <= 0) break;
      std::error_code timeError;
      const bool old = WrittenBeforeSecondOf(file.path(), cutoff, timeError);
      if (timeError) throw fs::filesystem_error("last_write_time", file.path(), timeError);
      if (!old) break;
      RemoveWithRetries(file.path());
      --ageDeletions;
    }
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to cleanup files under {}, error {}", folder.string(), e.what());
  }
}

void KeepNewestFiles(const fs::path& folder, const std::string& pattern, int numberToKeep) {
  try {
    EnsureDirectory(folder);
    std::vector<fs::directory_entry> files;
    ListFilesMatching(folder, files, pattern);
    const std::int64_t excess = static_cast<std::int64_t>(files.size()) - numberToKeep;
    if (excess <= 0) return;
    SortOldestFirst(files);
    for (std::int64_t i = 0; i < excess; ++i) RemoveWithRetries(files[static_cast<std::size_t>(i)].path());
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to cleanup files under {}, error {}", folder.string(), e.what());
  }
}

std::error_code CopyToNewFile(const fs::path& source, const fs::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return LastError();
  std::error_code error;
  struct stat status {};
  if (::fstat(in, &status) != 0) {
    error = LastError();
  } else if (!S_ISREG(status.st_mode)) {
    error = std::make_error_code(std::errc::not_supported);
  } else {
    const mode_t mode = status.st_mode & 07777;
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
      error = LastError();
    } else {
      // The creation mask may have taken bits away.
      if (::fchmod(out, mode) != 0) error = LastError();
      if (!error) error = CopyContent(in, out);
      if (::close(out) != 0 && !error) error = LastError();
    }
  }
  ::close(in);
  return error;
}

std::error_code MoveToNewName(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return LastError();
  // A file system without the flag: a link is never made over an existing name either.
  if (::link(from.c_str(), to.c_str()) != 0) return LastError();
  if (::unlink(from.c_str()) != 0) {
    const auto error = LastError();
    ::unlink(to.c_str());
    return error;
  }
  return {};
}

}  // namespace halvo::fileutils
