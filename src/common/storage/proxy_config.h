#pragma once
// The proxy settings that the agent stores in the patching database.
#include <string>

namespace halvo {

struct ProxyConfig {
  std::string host;
  int port = 0;
  std::string userName;
  // Never written to a log.
  std::string password;

  // Unusable settings: no host or no port.
  bool IsEmpty() const { return host.empty() || port == 0; }
};

}  // namespace halvo
