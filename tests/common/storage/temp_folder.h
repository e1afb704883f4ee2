/*
 * Creates a uniquely named directory under the system temp directory with mkdtemp and deletes it
 * with everything inside when the object is destroyed. Copying is disabled, so exactly one object
 * removes each directory.
 */
#pragma once
// A fresh temporary folder for one test, removed at the end.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace halvo::test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-storage-XXXXXX").string();
    // If mkdtemp fails, path_ stays empty and later paths built with operator/ are relative.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  static void WriteFile(const std::filesystem::path& file, const std::string& content) {
    // Missing parent folders are created first, and trunc replaces any earlier content.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

}  // namespace halvo::test
