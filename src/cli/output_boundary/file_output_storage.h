#pragma once
// Writes a command's report to the command's result file below the data root.
#include <filesystem>
#include <memory>
#include <string_view>

#include "cli/halvo_paths.h"
#include "cli/output_boundary/output_storage.h"

namespace halvo {

class FileOutputStorage : public IOutputStorage {
 public:
  explicit FileOutputStorage(std::shared_ptr<HalvoPaths> paths);

  // Throws std::runtime_error "Invalid command type" for a type outside 1..7 and the
  // file-system error when the result folder cannot be made. A file that cannot be written
  // is logged, and the previous run's file is removed so the agent never collects a stale
  // result; Save then returns false.
  bool Save(const std::shared_ptr<IOutputBoundary>& report) override;

 private:
  std::shared_ptr<HalvoPaths> paths_;
};

namespace file_output_storage {

// The report is written beside the result file under this suffix, then renamed into place,
// so a reader never sees a half-written result.
inline constexpr std::string_view kTempSuffix = ".tmp";
// How many fresh temporary names a save tries before it gives up.
inline constexpr int kTempNameAttempts = 8;

std::unique_ptr<IOutputStorage> MakeFileOutputStorage(std::shared_ptr<HalvoPaths> paths);

// Writes text to path through a temporary file beside it and a rename. On failure the
// temporary file is gone and the error is returned; the old file at path is untouched.
std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

}  // namespace file_output_storage

}  // namespace halvo
