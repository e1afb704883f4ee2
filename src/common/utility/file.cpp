#include "common/utility/file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace halvo {

std::string File::ReadAll(const std::filesystem::path& path) {
  // Text mode: on this platform line ends are read as they are.
  std::ifstream in(path);
  std::error_code ignored;
  // A folder opens here but holds no content; treat it as a file that cannot be opened.
  if (!in.is_open() || std::filesystem::is_directory(path, ignored)) throw std::runtime_error(fmt::format("Failed to open file [{}]", path.string()));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

bool File::Exists(const std::filesystem::path& path, std::error_code& error) {
  return std::filesystem::exists(std::filesystem::status(path, error));
}

namespace file {
std::unique_ptr<IFile> MakeFile() { return std::make_unique<File>(); }
}  // namespace file

}  // namespace halvo
