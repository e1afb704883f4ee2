// A ZIP archive held in memory (decrypted catalog content): opened, listed, every entry read.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/utility/zip_archive.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  try {
    halvo::ZipArchive archive(std::move(bytes));
    for (const auto& name : archive.ListFiles()) {
      try {
        archive.ReadFile(name);
      } catch (const std::runtime_error&) {
        // One unreadable entry leaves the archive usable.
      }
    }
    try {
      archive.ReadFile("absent/entry");
    } catch (const std::runtime_error&) {
    }
  } catch (const std::out_of_range&) {  // empty input
  } catch (const std::runtime_error&) {  // not an archive
  }
  return 0;
}
