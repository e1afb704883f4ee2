#pragma once
// Small answers about the machine and the process that Windows gives through its own calls:
// bitness (IsWow64Process2), locale (GetSystemDefaultLocaleName), debugger (IsDebuggerPresent),
// local system account (the token's SID) and network cost (INetworkCostManager).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::platform {

// Machines that count as a 64-bit operating system (AMD64, ARM64, IA64 on Windows).
inline constexpr std::string_view k64BitMachines[] = {"x86_64", "aarch64", "arm64", "ia64"};

// uname's machine field; nothing when uname fails.
std::optional<std::string> MachineName();
bool IsMachine64Bit(std::string_view machine);
// False when the machine cannot be read.
bool Is64BitOperatingSystem();

// The system locale as a Windows locale name: LC_ALL, then LANG ("fr_FR.UTF-8" is "fr-FR").
// Nothing when neither is set to a language ("C", "POSIX" and empty values are none).
std::optional<std::string> LocaleNameFromEnvironment();
std::optional<std::string> WindowsLocaleName(std::string_view posixLocale);

inline constexpr const char* kSelfStatusFile = "/proc/self/status";
// A tracer is attached: TracerPid in the status file is not 0. False when it cannot be read.
bool DebuggerAttached(const std::filesystem::path& statusFile = kSelfStatusFile);

// The local system account is root.
bool RunningAsRoot();

// Network cost through NetworkManager: nmcli prints GENERAL.METERED of every device, one per
// line ("yes", "no", "yes (guessed)", "no (guessed)", "unknown").
std::vector<std::wstring> NmcliMeteredQuery();
// The Windows cost flags for that output: any "yes" is VARIABLE, else any "no" is UNRESTRICTED,
// else UNKNOWN (0).
inline constexpr std::uint32_t kCostUnknown = 0x0;
inline constexpr std::uint32_t kCostUnrestricted = 0x1;
inline constexpr std::uint32_t kCostVariable = 0x4;
std::uint32_t NetworkCostFromNmcli(std::string_view output);

}  // namespace halvo::platform
