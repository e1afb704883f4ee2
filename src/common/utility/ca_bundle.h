#pragma once
// The agent's CA bundle: the one rule by which every TLS client of the program (vendor
// downloads, cache nodes, the patching service) finds the certificates it verifies against.
#include <filesystem>
#include <string>
#include <string_view>

namespace halvo::ca_bundle {

// Bundle file names in the agent's install folder, in the order tried.
inline constexpr std::string_view kCaBundleName = "curl-ca-bundle.crt";
inline constexpr std::string_view kAgentCaBundleName = "keltormm-curl-ca-bundle.crt";

// The first of the two names that exists in folder, links followed: a link to a bundle
// elsewhere is used, a dangling link counts as no file. Empty when folder is empty or holds
// neither.
std::filesystem::path FindIn(const std::filesystem::path& folder);

// The line for a folder that holds neither bundle: both names looked for, and that the system's
// trusted roots are used instead.
std::string NotFoundText(const std::filesystem::path& folder);

}  // namespace halvo::ca_bundle
