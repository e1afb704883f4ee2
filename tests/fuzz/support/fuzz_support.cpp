/*
 * Makes one temporary folder per process on first call, through a function-local static whose
 * destructor removes it at exit, and starts the logger in that folder at fatal level only; calling
 * QuietLogger therefore also creates the scratch folder.
 */
#include "support/fuzz_support.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/logger/logger.h"

namespace halvo::fuzz {
namespace {

constexpr int kFatalOnly = static_cast<int>(LogLevel::fatal);

struct Scratch {
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-fuzz-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, so the pattern must be a mutable string
    // and is read back afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload means a failed removal at exit is ignored instead of throwing from a
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& ScratchFolder() {
  static Scratch scratch;
  return scratch.path;
}

void QuietLogger() {
  if (Logger::Instance().IsInitialized()) return;
  Logger::Instance().Init((ScratchFolder() / "log").string(), "fuzz.log", false, "fuzz", kFatalOnly, false,
                          1'000'000, 2, 2'000'000, 0, 0, false);
}

}  // namespace halvo::fuzz
