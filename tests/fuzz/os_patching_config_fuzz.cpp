// The OS patching configuration document (approval statuses and per-update overrides).
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/data/policy_config.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Only the parser's own refusals (runtime_error) and the JSON library's errors are expected; any
  // other exception escapes and ends the run as a finding.
  try {
    halvo::policy_config::ParseOsPatchingConfig(halvo::fuzz::AsText(data, size));
  } catch (const std::runtime_error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
