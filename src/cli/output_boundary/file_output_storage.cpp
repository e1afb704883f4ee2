/*
 * Saves a command's report as JSON in the result file that belongs to its command type. The text
 * goes to a freshly created temporary file beside the target, is flushed with fsync, then closed
 * and renamed over the target. This way the result path holds either its previous content or the
 * whole new text. When that write fails, Save also removes the old result file and returns false.
 */
#include "cli/output_boundary/file_output_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>

#include "common/logger/logger.h"
#include "common/utility/fileutils.h"
#include "common/utility/string_utils.h"
#include "platform/file_modes.h"

namespace halvo {
namespace file_output_storage {
namespace {

// Reads errno, so it must run right after the failing call, before anything else can change errno.
std::error_code LastError() { return {errno, std::generic_category()}; }

// A fresh, unpredictable name beside the target, so two writers never share a temporary file
// and nobody can prepare one for us.
std::filesystem::path TempPathFor(const std::filesystem::path& path) {
  // Seeded once per thread from std::random_device, so threads never share one generator.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto temp = path;
  // Example: for .../Halvo-scan-output.json in process 4242, the temporary name is
  // .../Halvo-scan-output.json.4242.<16 hex digits>.tmp.
  temp += fmt::format(".{}.{:016x}{}", ::getpid(), random(), kTempSuffix);
  return temp;
}

// Creates the temporary file; never opens one that exists or follows a link.
int CreateTempFile(std::filesystem::path& temp, const std::filesystem::path& path) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp = TempPathFor(path);
    const int fd = platform::OpenCreating(temp, O_WRONLY | O_EXCL | O_NOFOLLOW);
    // Only a name clash (EEXIST) is retried with a new name; success or any other error returns at
    // once, with errno left for the caller to read.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temp;
  const int fd = CreateTempFile(temp, path);
  if (fd < 0) return LastError();
  std::error_code error = fileutils::WriteAll(fd, text);
  // fsync runs before the rename so that the file's content has reached the disk by the time it
  // carries the result's name.
  if (!error && ::fsync(fd) != 0) error = LastError();
  // A close error counts only when nothing failed earlier, so the first error is the one returned.
  if (::close(fd) != 0 && !error) error = LastError();
  // The temporary file sits in the target's own folder, so rename replaces the target in one step.
  if (!error) std::filesystem::rename(temp, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  }
  return error;
}

std::unique_ptr<IOutputStorage> MakeFileOutputStorage(std::shared_ptr<HalvoPaths> paths) {
  return std::make_unique<FileOutputStorage>(std::move(paths));
}

}  // namespace file_output_storage

FileOutputStorage::FileOutputStorage(std::shared_ptr<HalvoPaths> paths) : paths_(std::move(paths)) {}

bool FileOutputStorage::Save(const std::shared_ptr<IOutputBoundary>& report) {
  const std::wstring* resultPath = nullptr;
  switch (report->GetCommandType()) {
    case CommandType::Download: resultPath = &paths_->DownloadOutputPath(); break;
    case CommandType::Apply: resultPath = &paths_->ApplyOutputPath(); break;
    case CommandType::Scan: resultPath = &paths_->ScanOutputPath(); break;
    case CommandType::List: resultPath = &paths_->ListOutputPath(); break;
    case CommandType::Upgrade: resultPath = &paths_->UpgradeOutputPath(); break;
    case CommandType::OsScan: resultPath = &paths_->OsScanOutputPath(); break;
    case CommandType::OsApply: resultPath = &paths_->OsApplyOutputPath(); break;
  }
  // The switch has no default, so a type not listed above leaves resultPath null.
  if (resultPath == nullptr) throw std::runtime_error("Invalid command type");

  const std::filesystem::path path(string_utils::WideToUtf8(*resultPath));
  const auto folder = path.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder)) {
    std::error_code error;
    // A failed create is still accepted when the folder exists by now, for example because another
    // process made it in between.
    if (!platform::CreateFolder(folder, error) && !std::filesystem::is_directory(folder)) {
      throw std::filesystem::filesystem_error("cannot create folder", folder, error);
    }
  }

  HALVO_LOG_INFO(L"Saving result in '{}'", *resultPath);
  if (const auto error = file_output_storage::WriteFileAtomically(path, report->ToJson())) {
    std::error_code ignored;
    // Removing the previous run's file keeps the agent from collecting a stale result.
    std::filesystem::remove(path, ignored);
    HALVO_LOG_ERROR("Failed to save result in '{}': {}", path.string(), error.message());
    return false;
  }
  return true;
}

}  // namespace halvo
