#pragma once
// The proxy settings that the agent stores in the patching database.
#include <string>
#include <string_view>

#include "common/utility/string_utils.h"

namespace halvo {

struct ProxyConfig {
  std::string host;
  int port = 0;
  std::string userName;
  // Never written to a log.
  std::string password;

  // Unusable settings: no host or no port.
  bool IsEmpty() const { return host.empty() || port == 0; }
  // The host as a log line may show it: the field is typed without a scheme, and keeps no
  // credentials (libcurl would use them), whatever characters the password holds.
  std::string ShownHost() const { return string_utils::MaskProxyHost(host); }
  // A text that may quote the host field as it was typed (libcurl's error texts), as a log line
  // may show it.
  std::string Shown(std::string_view text) const { return string_utils::MaskUrlCredentials(text, host, ShownHost()); }
};

}  // namespace halvo
