#pragma once
// Whole-file reading and existence checks behind an interface, so consumers can be
// tested with a fake file system.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace halvo {

class IFile {
 public:
  virtual ~IFile() = default;
  // The whole content of a regular file within fileutils::kMaxReadFileSize; throws
  // std::runtime_error "Failed to open file [<path>]" for anything else (the reason logged).
  virtual std::string ReadAll(const std::filesystem::path& path) = 0;
  // True when the path exists as anything; false (reason in error) otherwise. Never throws.
  virtual bool Exists(const std::filesystem::path& path, std::error_code& error) = 0;
};

class File final : public IFile {
 public:
  std::string ReadAll(const std::filesystem::path& path) override;
  bool Exists(const std::filesystem::path& path, std::error_code& error) override;
};

namespace file {
std::unique_ptr<IFile> MakeFile();
}  // namespace file

}  // namespace halvo
