// The policy configuration document (its three switches).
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
  const auto text = halvo::fuzz::AsText(data, size);
  // Each input is parsed twice, once with the force-close flag off and once with it on.
  for (const bool forceClose : {false, true}) {
    try {
      // Refusals come as runtime_error or JSON library exceptions; anything else escapes the
      // target and ends the run.
      halvo::policy_config::ParsePolicyConfig(text, forceClose);
    } catch (const std::runtime_error&) {
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
