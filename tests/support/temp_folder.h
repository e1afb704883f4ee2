#pragma once
// A fresh temporary folder for one test, removed at the end, and program paths rooted in it.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "cli/halvo_paths.h"

namespace halvo::test {

class TempFolder {
 public:
  // mkdtemp: a test may hold several folders at once, and tests of one process may run in any order.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~TempFolder() {
    // A test may have taken the write bit off the folder; give it back so the folder can go.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Program paths whose data root and fixed data folder both lie in this folder.
  std::shared_ptr<HalvoPaths> MakePaths() const {
    const auto programData = path_ / "ProgramData";
    return std::make_shared<HalvoPaths>((programData / "halvo").wstring(), (path_ / "install").wstring(),
                                        programData.wstring());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace halvo::test
