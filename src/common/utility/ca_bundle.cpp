#include "common/utility/ca_bundle.h"

#include <system_error>

namespace halvo::ca_bundle {

std::filesystem::path FindIn(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  for (const std::string_view name : {kCaBundleName, kAgentCaBundleName}) {
    std::error_code error;
    auto candidate = folder / name;
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return {};
}

}  // namespace halvo::ca_bundle
