/*
 * Answers questions about the machine for the rest of the program: the architecture, the standard
 * folders, a random temporary name, the PowerShell path and version, and whether the connection is
 * metered. Folder lookups read an environment variable and pass it to FolderFromVariable, which
 * falls back to a Windows default mapped onto the local drive folder. The architecture is computed
 * once per process and kept behind a mutex that every SystemInfoGetter shares. PowerShell is run
 * through the injected IProcessExecuter.
 */
#include "common/utility/system_info_getter.h"

#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "common/data/patch_types.h"
#include "common/logger/logger.h"
#include "common/utility/string_utils.h"
#include "platform/windows_drive.h"

namespace halvo {
namespace system_info_getter {
namespace {

// One row per connection cost flag. ConnectionCostName walks the rows in this order, so this order
// fixes the order of the names in its result.
struct CostName {
  std::string_view name;
  std::uint32_t flag;
};
constexpr CostName kCostNames[] = {
    {"UNKNOWN", 0x0},         {"UNRESTRICTED", 0x1}, {"FIXED", 0x2},        {"VARIABLE", 0x4},
    {"OVERDATALIMIT", 0x10000}, {"CONGESTED", 0x20000}, {"ROAMING", 0x40000}, {"APPROACHINGDATALIMIT", 0x80000},
};

// Process-wide cache for GetOsArchitecture, shared by all instances and guarded by
// gArchitectureMutex. The stored Architecture values are nonzero, so 0 can only mean "not computed
// yet".
std::mutex gArchitectureMutex;
int gArchitecture = 0;  // 0: not yet asked

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// Returns a view into text without leading and trailing whitespace, and an empty view when text is
// empty or all whitespace; for "  5.1\r\n" it gives "5.1". The result borrows text's storage, so
// it must not outlive it.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::unique_ptr<ISystemInfoGetter> MakeSystemInfoGetter(std::shared_ptr<IProcessExecuter> executer) {
  return std::make_unique<SystemInfoGetter>(std::move(executer));
}

// Joins the names of every set flag in table order: 0x40004 gives "VARIABLE|ROAMING". The UNKNOWN
// row has flag 0, so it never matches; "UNKNOWN" is returned only when no listed bit is set, as
// for 0 or 0x8.
std::string ConnectionCostName(std::uint32_t cost) {
  std::string names;
  for (const auto& row : kCostNames) {
    if ((row.flag & cost) == 0) continue;
    if (!names.empty()) names += '|';
    names += row.name;
  }
  return names.empty() ? std::string(kCostNames[0].name) : names;
}

std::filesystem::path FolderFromVariable(const std::string& value, std::string_view windowsDefault) {
  if (value.empty()) return platform::MapWindowsPath(windowsDefault);
  // Only a drive-letter prefix such as "C:" or "d:" counts as a Windows path. So "C:\Temp" goes
  // through MapWindowsPath while "/var/tmp" is returned unchanged.
  const bool windowsPath = value.size() >= 2 && value[1] == ':' &&
                           ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
  return windowsPath ? platform::MapWindowsPath(value) : std::filesystem::path(value);
}

namespace testing {
// Puts the cache back to its not-computed value under the same mutex GetOsArchitecture locks, so a
// reset cannot interleave with a computation.
void ResetOsArchitecture() {
  std::lock_guard lock(gArchitectureMutex);
  gArchitecture = 0;
}
}  // namespace testing

}  // namespace system_info_getter

// The first call in the process fixes the answer from this instance's Is64BitOs. Every later call,
// on any instance, returns that cached value until testing::ResetOsArchitecture clears it.
int SystemInfoGetter::GetOsArchitecture() {
  std::lock_guard lock(system_info_getter::gArchitectureMutex);
  if (system_info_getter::gArchitecture == 0) {
    system_info_getter::gArchitecture = static_cast<int>(Is64BitOs() ? Architecture::X64 : Architecture::X86);
  }
  return system_info_getter::gArchitecture;
}

std::filesystem::path SystemInfoGetter::GetProgramFiles64Folder() {
  return system_info_getter::FolderFromVariable(
      system_info_getter::ReadEnvironmentVariable(std::wstring(system_info_getter::kProgramFiles64Variable)),
      system_info_getter::kDefaultProgramFiles64Folder);
}

std::filesystem::path SystemInfoGetter::GetProgramFilesFolder() {
  // A 32-bit program's PROGRAMFILES is the x86 folder on a 64-bit system.
  return system_info_getter::FolderFromVariable(
      system_info_getter::ReadEnvironmentVariable(std::wstring(system_info_getter::kProgramFilesVariable)),
      Is64BitOs() ? system_info_getter::kDefaultProgramFilesX86Folder : system_info_getter::kDefaultProgramFiles64Folder);
}

std::filesystem::path SystemInfoGetter::GetTempFolder() {
  return system_info_getter::FolderFromVariable(
      system_info_getter::ReadEnvironmentVariable(std::wstring(system_info_getter::kTempVariable)),
      system_info_getter::kDefaultTempFolder);
}

// unique_path replaces each '%' in the model with a random hex digit, so the result is a bare name
// with no folder; callers join it to a folder themselves.
std::filesystem::path SystemInfoGetter::GenerateUniqueTempName() {
  boost::system::error_code ec;
  const auto name = boost::filesystem::unique_path(std::string(system_info_getter::kUniqueNameModel), ec);
  if (ec) {
    HALVO_LOG_ERROR("Failed to generate temporaty file name: {}", ec.message());
    return std::filesystem::path(name.string());
  }
  return std::filesystem::path(name.string());
}

// The Sysnative alias is chosen when IsRunningUnderWow64 is true and System32 otherwise. The
// chosen Windows path is then mapped onto the local drive folder and converted from UTF-8 to a
// wide string.
std::wstring SystemInfoGetter::GetPowerShellPath() {
  const auto windowsPath = IsRunningUnderWow64() ? system_info_getter::kPowerShellSysnativePath
                                                 : system_info_getter::kPowerShellSystem32Path;
  return string_utils::Utf8ToWide(platform::MapWindowsPath(windowsPath).string());
}

// Runs PowerShell non-interactively and without a profile, so the script prints only
// "major.minor". Stdout "5.1\r\n" is trimmed to "5.1" and split at the first '.', giving {5, 1}. A
// nonzero exit code, output without a '.', or a part that ToInt rejects is logged and gives
// nullopt.
std::optional<PowerShellVersion> SystemInfoGetter::GetPowerShellVersion() {
  const std::vector<std::wstring> arguments = {GetPowerShellPath(), L"-NonInteractive", L"-NoProfile", L"-Command",
                                               std::wstring(system_info_getter::kPowerShellVersionScript)};
  std::string standardOutput;
  std::string standardError;
  const int exitCode = executer_->Execute(arguments, standardOutput, standardError);
  if (exitCode != 0) {
    HALVO_LOG_ERROR("PowerShell version query failed. Exit code: {}, stderr: {}", exitCode, standardError);
    return std::nullopt;
  }
  const auto text = system_info_getter::Trim(standardOutput);
  const auto point = text.find('.');
  if (text.empty() || point == std::string_view::npos) {
    HALVO_LOG_ERROR("Failed to parse PowerShell version from: '{}'", text);
    return std::nullopt;
  }
  const auto major = string_utils::ToInt(text.substr(0, point));
  const auto minor = string_utils::ToInt(text.substr(point + 1));
  if (!major || !minor) {
    HALVO_LOG_ERROR("Failed to parse PowerShell version from: '{}'", text);
    return std::nullopt;
  }
  return PowerShellVersion{*major, *minor};
}

// Turns any std::exception from QueryMeteredConnection into nullopt, so callers get an empty
// result instead of a throw.
std::optional<bool> SystemInfoGetter::IsMeteredConnection() {
  // Linux has no server product type to rule the question out; every system is asked.
  try {
    return system_info_getter::QueryMeteredConnection();
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to check if connection is metered: '{}'", e.what());
    return std::nullopt;
  }
}

}  // namespace halvo
