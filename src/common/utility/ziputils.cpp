/*
 * Packs existing files into a new ZIP archive with libzip, and builds random file names. ZipPath
 * opens the archive exclusively and registers a progress logger. It adds each file through AddFile
 * and writes everything at zip_close. On any failure the handle is discarded, so no partial
 * archive is left behind. UniquePath stands apart and touches no archive.
 */
#include "common/utility/ziputils.h"

#include <chrono>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <zip.h>

#include "common/logger/logger.h"

namespace halvo::ziputils {
namespace {

// The progress callback fires each time progress moves by at least this fraction, so about once
// per percent.
constexpr double kProgressPrecision = 0.01;
constexpr const char* kUniqueNameModel = "%%%%-%%%%-%%%%-%%%%";
// Whole file from offset 0.
constexpr zip_int64_t kWholeFile = 0;

// libzip reports progress from 0.0 to 1.0; a progress of 0.37 is logged as 37.
void LogProgress(zip_t*, double progress, void*) {
  HALVO_LOG_DEBUG("Progress: {}", static_cast<int>(progress * 100));
}

void AddFile(zip_t* archive, const std::filesystem::path& file) {
  // Start 0 and length 0 take the file from its beginning to its end; libzip reads the data only
  // when the archive is written at close.
  zip_source_t* source = zip_source_file(archive, file.c_str(), 0, kWholeFile);
  if (source == nullptr) throw std::runtime_error(std::string("Failed to add file to zip: ") + zip_strerror(archive));
  // Only the bare file name is stored. Two inputs with the same file name in different folders
  // make the second add fail, and then the whole archive is discarded.
  const std::string name = file.filename().string();
  if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
    // libzip takes ownership of the source only when the add succeeds, so a failed add must free
    // it here.
    zip_source_free(source);
    throw std::runtime_error(std::string("Failed to add file to zip: ") + zip_strerror(archive));
  }
}

}  // namespace

bool ZipPath(const std::filesystem::path& archivePath, const std::vector<std::filesystem::path>& files,
             std::string& error) {
  int code = 0;
  // ZIP_EXCL turns an already existing file at the path into a failure instead of overwriting it.
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (archive == nullptr) {
    zip_error_t zipError;
    zip_error_init_with_code(&zipError, code);
    const std::string text = zip_error_strerror(&zipError);
    zip_error_fini(&zipError);
    HALVO_LOG_ERROR("Failed to open create zip file {}, error {}", archivePath.string(), text);
    error = text;
    return false;
  }
  try {
    zip_register_progress_callback_with_state(archive, kProgressPrecision, LogProgress, nullptr, nullptr);
    for (const auto& file : files) AddFile(archive, file);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to compress into zip file: {}, error_string: {}", archivePath.string(), e.what());
    // zip_discard frees the handle without writing anything to the path.
    zip_discard(archive);
    return false;
  } catch (...) {
    HALVO_LOG_ERROR("Failed to compress into zip file: {}", archivePath.string());
    zip_discard(archive);
    return false;
  }
  // After a failed close libzip keeps the handle open, so it still has to be discarded.
  if (zip_close(archive) != 0) {
    // The archive was not written: report it instead of claiming success.
    error = zip_strerror(archive);
    zip_discard(archive);
    return false;
  }
  HALVO_LOG_INFO("Successfully zipped file in {}", archivePath.string());
  return true;
}

std::string UniquePath(std::string_view extension) {
  boost::system::error_code error;
  // Each % in the model becomes one random hex digit.
  std::string name = boost::filesystem::unique_path(kUniqueNameModel, error).string();
  if (error) {
    // Fallback name: the count of seconds since the clock's epoch, as decimal digits.
    name = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }
  if (extension.empty()) return name;
  return fmt::format("{}{}", name, extension);
}

}  // namespace halvo::ziputils
