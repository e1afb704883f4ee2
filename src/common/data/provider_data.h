#pragma once
// Engine-specific data that travels with a patch record by shared pointer, so
// that what an engine learned while scanning reaches its own apply and the
// reports. Nothing but the engine that made it looks inside.
#include <nlohmann/json_fwd.hpp>

namespace halvo {

class IProviderData {
 public:
  virtual ~IProviderData() = default;
  // The data as the report writer merges it into a patch entry.
  virtual nlohmann::json ToJson() const noexcept = 0;
};

}  // namespace halvo
