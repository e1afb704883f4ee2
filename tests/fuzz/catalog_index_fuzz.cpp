// The catalog's "index.csv": any bytes through the two-column reader into the id map.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

#include "patchers/catalog/catalog_sdk.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  std::unordered_map<std::string, std::string> index;
  try {
    halvo::catalog_sdk::ParseIndex(bytes, index);
  } catch (const std::exception&) {
    // A malformed row ends the reading; the rows before it stay.
  }
  for (const auto& [id, path] : index) {
    if (id.empty() || path.empty()) __builtin_trap();
  }
  return 0;
}
