/*
 * Answers small questions about the machine and the process from POSIX sources: uname for bitness,
 * LC_ALL or LANG for the locale name, a proc status file for a tracer, the effective uid for root,
 * and nmcli output for network cost. NmcliMeteredQuery gives the command whose output
 * NetworkCostFromNmcli reads.
 */
#include "platform/system_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace halvo::platform {

std::optional<std::string> MachineName() {
  struct utsname info {};
  if (::uname(&info) != 0) return std::nullopt;
  return std::string(info.machine);
}

bool IsMachine64Bit(std::string_view machine) {
  for (const auto candidate : k64BitMachines) {
    if (machine == candidate) return true;
  }
  return false;
}

bool Is64BitOperatingSystem() {
  const auto machine = MachineName();
  return machine && IsMachine64Bit(*machine);
}

std::optional<std::string> WindowsLocaleName(std::string_view posixLocale) {
  // language[_territory][.codeset][@modifier]
  auto name = posixLocale.substr(0, posixLocale.find_first_of(".@"));
  // Codeset and modifier are cut off first, so "C.UTF-8" also ends here as "C".
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string out;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Each '_' or '-' becomes '-', but never at the start or twice in a row: "fr_FR" gives
    // "fr-FR", while "_FR" and "fr__FR" give nothing.
    if (c == '_' || c == '-') {
      if (out.empty() || out.back() == '-') return std::nullopt;
      out.push_back('-');
    } else if (letter || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  // out cannot be empty here, because every character of the non-empty name was either appended or
  // returned early; a trailing separator, as in "fr_", gives nothing.
  if (out.back() == '-') return std::nullopt;
  return out;
}

std::optional<std::string> LocaleNameFromEnvironment() {
  // LC_ALL wins; a set value that does not parse ends the search instead of falling back to LANG.
  for (const char* variable : {"LC_ALL", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return WindowsLocaleName(value);
  }
  return std::nullopt;
}

bool DebuggerAttached(const std::filesystem::path& statusFile) {
  std::ifstream in(statusFile);
  constexpr std::string_view kField = "TracerPid:";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(kField)) continue;
    try {
      // stol skips the whitespace after the field name; a value that is not a number counts as no
      // tracer.
      return std::stol(line.substr(kField.size())) != 0;
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

std::vector<std::wstring> NmcliMeteredQuery() {
  return {L"nmcli", L"-t", L"-g", L"GENERAL.METERED", L"device", L"show"};
}

std::uint32_t NetworkCostFromNmcli(std::string_view output) {
  bool sawNo = false;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    auto line = output.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // One "yes" settles it at once; "yes (guessed)" counts too, because only the start of the
    // trimmed line is compared.
    if (line.starts_with("yes")) return kCostVariable;
    if (line.starts_with("no")) sawNo = true;
    start = end + 1;
  }
  return sawNo ? kCostUnrestricted : kCostUnknown;
}

}  // namespace halvo::platform
