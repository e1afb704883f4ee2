#include "common/utility/file.h"

#include <stdexcept>

#include <fmt/format.h>

#include "common/utility/fileutils.h"

namespace halvo {

std::string File::ReadAll(const std::filesystem::path& path) {
  // Read as the policy is: a FIFO or a device would be read without end, and one file must
  // not make the program hold more than the limit.
  auto content = fileutils::ReadRegularFile(path.string(), fileutils::kMaxReadFileSize);
  if (!content) throw std::runtime_error(fmt::format("Failed to open file [{}]", path.string()));
  return std::move(*content);
}

bool File::Exists(const std::filesystem::path& path, std::error_code& error) {
  return std::filesystem::exists(std::filesystem::status(path, error));
}

namespace file {
std::unique_ptr<IFile> MakeFile() { return std::make_unique<File>(); }
}  // namespace file

}  // namespace halvo
