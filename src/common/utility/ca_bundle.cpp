/*
 * Picks the CA bundle file from the agent's folder, and words the log line used when neither name
 * is present.
 */
#include "common/utility/ca_bundle.h"

#include <system_error>

#include <fmt/format.h>

namespace halvo::ca_bundle {

std::filesystem::path FindIn(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  for (const std::string_view name : {kCaBundleName, kAgentCaBundleName}) {
    std::error_code error;
    auto candidate = folder / name;
    // This overload of exists takes an error code and does not throw: a name that cannot be
    // checked counts as absent, and the next name is tried.
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return {};
}

std::string NotFoundText(const std::filesystem::path& folder) {
  return fmt::format(
      "CA certificate file not found in the specified directory: {} (looked for {} and {}); the system's trusted roots "
      "are used instead",
      folder.string(), kCaBundleName, kAgentCaBundleName);
}

}  // namespace halvo::ca_bundle
