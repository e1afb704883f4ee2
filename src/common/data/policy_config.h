#pragma once
// Readers of the two small configuration documents of the agent.
#include <string>

#include "common/data/os_patching_config.h"

namespace halvo {

struct PolicyConfig {
  bool forceTerminate = false;
  bool updateIfCurrentVersionUnknown = false;
  bool ringSettingsEnabled = false;
};

namespace policy_config {

// Raises std::runtime_error "Policy config is empty" and the JSON library's errors.
PolicyConfig ParsePolicyConfig(const std::string& text, bool forceClose);
// Raises std::runtime_error "OS patching config is empty" and the JSON library's errors
// (a missing key among the required ones is its key-not-found error).
OsPatchingConfig ParseOsPatchingConfig(const std::string& text);

}  // namespace policy_config

}  // namespace halvo
