#pragma once
// File-system helpers for engines and storage. Apart from ListFilesRecursive they
// never throw: failures are logged and turned into an empty or false result.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/utility/expected.h"

namespace halvo::fileutils {

// The largest file ReadFile reads: far above any real document (a policy of 10,000
// products is about 20 MB), and a bound on what one file can make the program hold.
inline constexpr std::uintmax_t kMaxReadFileSize = 256ull * 1024 * 1024;

// Why a file from outside was not read.
struct FileReadFailure {
  enum class Kind { kOpen, kNotRegular, kTooLarge, kRead };
  Kind kind = Kind::kOpen;
  int error = 0;  // errno
  std::uintmax_t maxSize = 0;
};
// "error: <errno>", with "; it is not a regular file" or "; it is larger than the limit of
// <maxSize> bytes" where that is the reason.
std::string DescribeFailure(const FileReadFailure& failure);

// The whole content of a regular file of at most maxSize bytes, or why not: the file cannot
// be opened or read, it is not a regular file (a FIFO or a device would be read without end,
// a folder means nothing), or it is larger than maxSize. It is opened without blocking and
// nothing is logged: the caller says what the failure means.
tl::expected<std::string, FileReadFailure> TryReadRegularFile(const std::string& path, std::uintmax_t maxSize);
// Takes each part of a file's text in turn, in order, while the rest is still being read. It
// must not throw: it keeps what went wrong for its owner to raise once the read is over.
using TextPartConsumer = std::function<void(std::string_view part)>;
// TryReadRegularFile that hands the text over part by part as it comes in, the next part being
// read on a thread of its own meanwhile (each part is also in the result). On a failure the
// parts handed over so far are not the whole text.
tl::expected<std::string, FileReadFailure> TryReadRegularFile(const std::string& path, std::uintmax_t maxSize,
                                                              const TextPartConsumer& consume);
// TryReadRegularFile, or nothing after a logged failure.
std::optional<std::string> ReadRegularFile(const std::string& path, std::uintmax_t maxSize);
// ReadRegularFile within kMaxReadFileSize; "" after a logged failure.
std::string ReadFile(const std::string& path);
// Creates missing parent folders, then replaces the file's content; a failure is only logged.
// For a file nothing runs, installs or reads back (a copy kept for inspection).
void WriteFile(const std::filesystem::path& path, std::string_view content);

// Why a file was not written whole: its folder could not be made, it could not be opened, or
// not all of the bytes reached it (a full disk, a file-size limit); the system's error.
struct FileWriteFailure {
  enum class Kind { kFolder, kOpen, kWrite };
  Kind kind = Kind::kOpen;
  std::error_code error;
};
// WriteFile for a file that is then run, installed or read back as trusted: the caller fails
// its call on a failure, which is logged once in WriteFile's words (the file, or the folder that
// could not be made, and the system's reason). A regular file cut short is removed, so that
// nothing can take it for the whole.
tl::expected<void, FileWriteFailure> WriteWholeFile(const std::filesystem::path& path, std::string_view content);

// Writes all of the bytes to an open file, going on after interruptions; a write that takes
// none is a full device. The system's error otherwise.
std::error_code WriteAll(int fd, std::string_view data);
// The size from which a buffer about to be written whole has its pages set up at once.
inline constexpr std::size_t kPrepareForWriteMinimum = std::size_t{1} << 20;
// Sets up the memory pages of a buffer that is about to be written whole, in one call, so that
// writing it takes no page fault per page. Nothing for a buffer below kPrepareForWriteMinimum,
// or where the system cannot.
void PrepareForWrite(char* data, std::size_t size);
// Reads until count bytes are in or the file ends, going on after interruptions; the bytes read.
// A read error stops it, its errno in error.
std::size_t ReadUpTo(int fd, char* data, std::size_t count, int& error);

// Copies a regular file to a path where nothing may exist yet, with the source's permission
// bits. The error is the system's own (a full disk, a file-size limit), never a stand-in.
// A partial destination is left for the caller to remove.
std::error_code CopyToNewFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Renames a file to a name where nothing may exist yet: an existing file, folder or link there is
// never replaced (the error is then "file exists"), and no other process can take the name
// in between. Where the file system cannot rename so, a hard link and the old name's removal.
std::error_code MoveToNewName(const std::filesystem::path& from, const std::filesystem::path& to);

// False only when the parent folder was missing and could not be created.
bool EnsureParentDirectory(const std::filesystem::path& path);
// Creates the folder (with ancestors) when it does not exist.
void EnsureDirectory(const std::filesystem::path& folder);

// Regular files below folder, depth first, symbolic links skipped. A non-empty
// pattern must match the whole file name (ECMAScript). Throws on iteration or
// pattern errors; a missing folder gives an empty list.
void ListFilesRecursive(const std::filesystem::path& folder, std::vector<std::filesystem::directory_entry>& files,
                        const std::wstring& pattern);
// As ListFilesRecursive with an ASCII pattern; failures are logged and the list
// keeps what was found before.
void ListFilesMatching(const std::filesystem::path& folder, std::vector<std::filesystem::directory_entry>& files,
                       const std::string& pattern);

// A bare file name with an extension: no path separators, no reserved or control
// characters, not "." or "..". Use it before writing a name that came from outside.
bool IsValidFileName(std::string_view name);

// Removes a file or empty folder; on access denied repairs the permissions once and
// retries. True when the path existed and is gone.
bool RemoveWithRetries(const std::filesystem::path& path);

// The file was last written before the second that cutoff falls in (whole seconds, as the
// clean-ups count age). False, with the error set, when the time cannot be read.
bool WrittenBeforeSecondOf(const std::filesystem::path& path, std::chrono::system_clock::time_point cutoff,
                           std::error_code& error);

// Removes matching files below folder, oldest first: when maximumCount is above 0
// and exceeded, the oldest surplus regardless of age; then files older than cutoff
// while more than minimumToKeep of the (at most maximumCount) files would remain.
void CleanupOldFiles(const std::filesystem::path& folder, const std::string& pattern,
                     std::chrono::system_clock::time_point cutoff, int minimumToKeep, int maximumCount);
// Removes the oldest matching files until numberToKeep remain. An empty pattern
// matches every file.
void KeepNewestFiles(const std::filesystem::path& folder, const std::string& pattern, int numberToKeep);

}  // namespace halvo::fileutils
