/*
 * Looks up command names, builds the OPSWAT folders from the mapped agent data folder, picks the
 * registry key path for a key and bitness, and holds the set of products that are always closed.
 */
#include "common/global_names.h"

#include <fmt/format.h>

#include "platform/windows_drive.h"

namespace halvo {
namespace global_names {

std::string_view CommandName(int code) {
  // The first match in table order wins.
  for (const auto& entry : kCommandNames) {
    if (entry.code == code) return entry.name;
  }
  return kUnknownCommandName;
}

std::string OpswatDefaultDataFolder() { return platform::MapWindowsPath(kAgentDataFolder).string(); }

std::string OpswatLogFolder() { return OpswatDefaultDataFolder() + std::string(kOpswatLogFolderSuffix); }

std::string OpswatLibraryFolder() { return OpswatDefaultDataFolder() + std::string(kOpswatLibraryFolderSuffix); }

std::string_view AgentRegistryKeyPath(AgentRegistryKey key, bool is64BitOs) {
  // Any key other than Agent or AgentSettings takes the server-settings paths.
  const auto& paths = key == AgentRegistryKey::Agent           ? kAgentKeyPaths
                      : key == AgentRegistryKey::AgentSettings ? kAgentSettingsKeyPaths
                                                               : kServerSettingsKeyPaths;
  return is64BitOs ? paths.on64BitOs : paths.on32BitOs;
}

}  // namespace global_names

namespace software_policy {

const std::set<std::string, std::less<>>& ForceTerminateProducts() {
  // Built once, on the first call; the initialization of a function-local static is thread-safe.
  static const std::set<std::string, std::less<>> products{"VMware Horizon Client"};
  return products;
}

}  // namespace software_policy

}  // namespace halvo
