// System information from the Linux layer: uname, the boot marker, the environment, /proc and
// NetworkManager.
#include <cerrno>
#include <cstdlib>

#include "common/logger/logger.h"
#include "common/utility/string_utils.h"
#include "common/utility/system_info_getter.h"
#include "platform/boot_marker.h"
#include "platform/system_facts.h"
#include "platform/user_session.h"

namespace halvo {

// The result is cached per object on the first call. That includes the false used when the machine
// name cannot be read, so this object never retries a failed lookup.
bool SystemInfoGetter::Is64BitOs() {
  if (bitnessKnown_) return is64Bit_;
  const auto machine = platform::MachineName();
  if (!machine) {
    HALVO_LOG_ERROR("Failed to get read IsWow64Process; Using defaults.");
    is64Bit_ = false;
  } else {
    is64Bit_ = platform::IsMachine64Bit(*machine);
  }
  bitnessKnown_ = true;
  return is64Bit_;
}

bool SystemInfoGetter::IsFirstRunAfterReboot() {
  // Asked once per object; later calls return the stored answer without calling the platform
  // again.
  if (firstRunKnown_) return firstRun_;
  firstRun_ = platform::ClaimFirstRunAfterBoot(system_info_getter::kFirstRunAtomName);
  firstRunKnown_ = true;
  return firstRun_;
}

std::string SystemInfoGetter::GetSystemLocale() {
  // Falls back to "en-US" when the environment yields no locale name.
  if (auto name = platform::LocaleNameFromEnvironment()) return *name;
  HALVO_LOG_SYSTEM_ERROR(error, ENODATA, "Failed to read system locale. Will use en-US as default");
  return std::string(system_info_getter::kLocaleFallback);
}

bool SystemInfoGetter::IsDebuggerAttached() { return platform::DebuggerAttached(); }

namespace system_info_getter {

std::optional<bool> IsRunningAsLocalSystem() { return platform::RunningAsRoot(); }

// The name is converted to UTF-8 for getenv. An unset variable and a variable set to the empty
// string both give an empty string, so callers cannot tell the two apart.
std::string ReadEnvironmentVariable(const std::wstring& name) {
  const char* value = std::getenv(string_utils::WideToUtf8(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// The cost stays kCostUnknown unless the nmcli query runs and exits with 0. Only the FIXED (0x2)
// or VARIABLE (0x4) bit counts as metered: 0x1 gives false and 0x40004 gives true. The returned
// optional is always engaged.
std::optional<bool> QueryMeteredConnection() {
  auto query = platform::NmcliMeteredQuery();
  std::uint32_t cost = platform::kCostUnknown;
  // Without NetworkManager the cost is unknown, which is not metered.
  const char* path = std::getenv("PATH");
  const auto program = platform::ResolveExecutable(string_utils::WideToUtf8(query.front()), path ? path : "");
  // A resolved name without '/' is treated as not found on PATH, and the query is skipped.
  if (program.find('/') != std::string::npos) {
    auto executer = process_executer::MakeProcessExecuter();
    std::string standardOutput;
    std::string standardError;
    if (executer->Execute(query, standardOutput, standardError) == 0) {
      cost = platform::NetworkCostFromNmcli(standardOutput);
    }
  }
  HALVO_LOG_INFO("Connection cost: {} ({})", cost, ConnectionCostName(cost));
  return (cost & (kCostFixed | kCostVariable)) != 0;
}

}  // namespace system_info_getter
}  // namespace halvo
