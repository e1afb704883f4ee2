// Registry settings through the registry file of the Linux layer.
#include <cerrno>

#include "common/logger/logger.h"
#include "common/settings/settings.h"
#include "common/utility/registry_utility.h"
#include "common/utility/string_utils.h"

namespace halvo::settings {

// Widens the key and name as ASCII and reads under the local-machine root using the
// DefaultThen64Bit lookup, then returns the value as UTF-8. A missing value and a thrown exception
// are both logged and both give nullopt, so callers cannot tell them apart.
std::optional<std::string> ReadRegistrySetting(const std::string& key, const std::string& name) {
  try {
    std::wstring value;
    if (registry_utility::ReadRegistryValue(registry_utility::RootKey::LocalMachine, string_utils::WidenAscii(key),
                                            string_utils::WidenAscii(name), value,
                                            registry_utility::DefaultThen64Bit)) {
      return string_utils::WideToUtf8(value);
    }
    HALVO_LOG_ERROR("Registry key not found: key='{}', name='{}'", key, name);
  } catch (const std::exception& e) {
    HALVO_LOG_SYSTEM_ERROR(error, errno, "Failed to read Registry key='{}', name='{}': {}", key, name, e.what());
  }
  return std::nullopt;
}

}  // namespace halvo::settings
