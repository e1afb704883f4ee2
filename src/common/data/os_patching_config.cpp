/*
 * Builds an override, turning its status name into an ApprovalStatus value with
 * patch_types::ParseApprovalStatus and moving the other fields in.
 */
#include "common/data/os_patching_config.h"

#include "common/data/patch_types.h"

namespace halvo {

OsPatchOverride::OsPatchOverride(std::string id, const std::string& statusName, std::string location,
                                 std::string name, std::string type)
    : id(std::move(id)),
      action(patch_types::ParseApprovalStatus(statusName)),
      location(std::move(location)),
      name(std::move(name)),
      type(std::move(type)) {}

}  // namespace halvo
