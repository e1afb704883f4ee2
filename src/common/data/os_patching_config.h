#pragma once
// The OS patching configuration: approval statuses of security updates and per-update
// overrides.
#include <string>
#include <unordered_map>

namespace halvo {

struct OsPatchOverride {
  OsPatchOverride() = default;
  // The status name is looked up without regard to case; an unknown name gives 0.
  OsPatchOverride(std::string id, const std::string& statusName, std::string location, std::string name,
                  std::string type);

  std::string id;
  int action = 0;  // ApprovalStatus
  std::string location;
  std::string name;
  std::string type;
};

struct OsPatchingConfig {
  int securityUpdateCritical = 0;    // ApprovalStatus
  int securityUpdateUnassigned = 0;  // ApprovalStatus
  std::unordered_map<std::string, OsPatchOverride> patchOverrides;
};

}  // namespace halvo
