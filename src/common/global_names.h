#pragma once
// Process-wide constant tables shared by several parts of the program. Plain texts are
// constants; tables that need construction are built on first use and never change.
#include <array>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvo {

namespace global_names {

struct CommandNameEntry {
  int code;
  std::string_view name;
};

// Command codes and the names the command line and the QA fail files use, in search order.
inline constexpr std::array<CommandNameEntry, 7> kCommandNames{{
    {1, "download"},
    {2, "apply"},
    {3, "scan"},
    {4, "list"},
    {5, "upgrade"},
    {7, "os-apply"},
    {6, "os-scan"},
}};
inline constexpr std::string_view kUnknownCommandName = "unknown";

// The name of a command code; "unknown" for any other code.
std::string_view CommandName(int code);

// The agent's fixed data folder, independent of where the program runs from.
inline constexpr std::wstring_view kAgentDataFolder = L"C:\\ProgramData\\KeltoRMMAgent";

// OPSWAT folders: the agent's fixed data folder (mapped onto this machine) followed directly
// by these texts. They never follow the data root the program derives from its location.
inline constexpr std::string_view kOpswatLogFolderSuffix = "/logs/KeltoPM";
inline constexpr std::string_view kOpswatLibraryFolderSuffix = "/components/app-patching-ops/content/lib";
std::string OpswatDefaultDataFolder();
std::string OpswatLogFolder();
std::string OpswatLibraryFolder();

// The agent's registry keys below HKEY_LOCAL_MACHINE.
enum class AgentRegistryKey { Agent, AgentSettings, ServerSettings };

struct RegistryKeyPaths {
  std::string_view on32BitOs;
  std::string_view on64BitOs;
};

inline constexpr RegistryKeyPaths kAgentKeyPaths{"Software\\KeltoRMM LLC\\KeltoRMMAgent",
                                                 "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent"};
inline constexpr RegistryKeyPaths kAgentSettingsKeyPaths{"Software\\KeltoRMM LLC\\KeltoRMMAgent\\Agent",
                                                         "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Agent"};
inline constexpr RegistryKeyPaths kServerSettingsKeyPaths{"Software\\KeltoRMM LLC\\KeltoRMMAgent\\Server",
                                                          "Software\\WOW6432Node\\KeltoRMM LLC\\KeltoRMMAgent\\Server"};

// The key path for the operating system's bitness (a 32-bit program on 64-bit Windows
// sees the agent under WOW6432Node).
std::string_view AgentRegistryKeyPath(AgentRegistryKey key, bool is64BitOs);

// RFC 4648 Base64 alphabet.
inline constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Name of a download source other than DirectDownload and CacheNode.
inline constexpr std::string_view kUnknownDownloadSourceName = "unknown";

// Product identifier written into every report entry.
inline constexpr std::string_view kProductIdentifier = "KeltoOne";

// Log file names: base name, this stamp, extension.
inline constexpr std::string_view kLogFileStamp = "_%Y%m%dT%H.%M.%S.%1N";
inline constexpr std::string_view kLogFileExtension = ".log";

}  // namespace global_names

// The seven time stamps Click-to-Run writes under "UpdateStatus" as an update runs, named as
// their registry values; the table lists them in the order Click-to-Run runs them.
enum class UpdateStatus : std::uint8_t {
  UpdateDetectionStartTime = 0,
  UpdateDownloadStartTime = 1,
  UpdateDownloadEndTime = 2,
  UpdateApplyStartTime = 3,
  UpdateApplyEndTime = 4,
  UpdateFinalizeStartTime = 5,
  UpdateFinalizeEndTime = 6,
};

struct UpdateStatusName {
  UpdateStatus status;
  std::string_view name;
};

inline constexpr std::array<UpdateStatusName, 7> kUpdateStatusNames{{
    {UpdateStatus::UpdateDetectionStartTime, "UpdateDetectionStartTime"},
    {UpdateStatus::UpdateDownloadStartTime, "UpdateDownloadStartTime"},
    {UpdateStatus::UpdateDownloadEndTime, "UpdateDownloadEndTime"},
    {UpdateStatus::UpdateApplyStartTime, "UpdateApplyStartTime"},
    {UpdateStatus::UpdateApplyEndTime, "UpdateApplyEndTime"},
    {UpdateStatus::UpdateFinalizeStartTime, "UpdateFinalizeStartTime"},
    {UpdateStatus::UpdateFinalizeEndTime, "UpdateFinalizeEndTime"},
}};

namespace software_policy {

// Products whose applications are always closed for an update, matched exactly.
const std::set<std::string, std::less<>>& ForceTerminateProducts();

}  // namespace software_policy

}  // namespace halvo
