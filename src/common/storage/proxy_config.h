#pragma once
// The proxy settings that the agent stores in the patching database.
#include <string>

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
  // The host as a log line may show it: a URL typed into the field keeps no credentials
  // (libcurl would use them).
  std::string ShownHost() const { return string_utils::MaskUrlCredentials(host); }
};

}  // namespace halvo
