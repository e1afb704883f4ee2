// The catalog script's URL answer file: any text parsed as one JSON document and read as an
// installer URL record.
#include <cstddef>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "common/utility/json_utils.h"
#include "patchers/catalog/catalog_sdk.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json document;
  try {
    const auto text = halvo::fuzz::AsText(data, size);
    // The engine refuses a deeper answer before it parses it.
    halvo::json_utils::CheckDocumentNesting(text);
    document = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  halvo::InstallerUrl record;
  halvo::catalog_sdk::ReadInstallerUrl(document, record);
  if (record.valid && (record.installer_url.empty() || record.installer_sha256.empty() || record.installer_name.empty())) {
    __builtin_trap();
  }
  return 0;
}
