#pragma once
// A fresh folder per test, removed again afterwards, and program paths rooted in it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cli/halvo_paths.h"

namespace halvo::test {

class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("halvo-" + std::to_string(::getpid()) + "-" + (info ? info->name() : "any"));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

  // Program paths whose data root and fixed data folder both lie in this folder.
  std::shared_ptr<HalvoPaths> MakePaths() const {
    const auto programData = path_ / "ProgramData";
    return std::make_shared<HalvoPaths>((programData / "halvo").wstring(), (path_ / "install").wstring(),
                                        programData.wstring());
  }

  static void Write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace halvo::test
