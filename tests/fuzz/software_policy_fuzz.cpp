// The software policy document, as the policy import reads it: the document reader,
// then the policy built over it and each engine's patches asked for.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/data/policy_patches_serializer.h"
#include "common/data/software_policy.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  // Fixed, so a run does not depend on the machine it runs on.
  halvo::policy_patches_serializer::SetIs32BitOsQuery([] { return false; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvo::ParsedPolicy parsed;
  try {
    parsed = halvo::policy_patches_serializer::Deserialize(halvo::fuzz::AsText(data, size));
  } catch (const std::runtime_error&) {
    return 0;  // the reader's own refusals
  } catch (const nlohmann::json::exception&) {
    return 0;  // not JSON, or a member of the wrong type
  }
  const halvo::SoftwarePolicy policy(std::move(parsed), halvo::PolicyConfig{});
  for (int library = 1; library <= 4; ++library) {
    for (const auto& [id, patch] : policy.GetProviderPatches(library)) policy.IsForceTerminateEnabled(patch.title);
  }
  return 0;
}
