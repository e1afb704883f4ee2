/*
 * Maps Windows paths onto the folder that stands for the system drive, whose location is read from
 * HALVO_SYSTEM_DRIVE on each call.
 */
#include "platform/windows_drive.h"

#include <cstdlib>

namespace halvo::platform {

std::filesystem::path SystemDrive() {
  const char* value = std::getenv(kSystemDriveVariable);
  // An empty variable counts as unset.
  if (value != nullptr && *value != '\0') return std::filesystem::path(value);
  return std::filesystem::path(kDefaultSystemDrive);
}

namespace {

template <typename Char>
bool HasDriveLetter(std::basic_string_view<Char> text) {
  // Only an ASCII letter followed by ':' counts, and the letter itself is never looked at, so
  // "D:\x" lands below the same folder as "C:\x".
  return text.size() >= 2 && text[1] == Char(':') &&
         ((text[0] >= Char('A') && text[0] <= Char('Z')) || (text[0] >= Char('a') && text[0] <= Char('z')));
}

template <typename Char>
std::filesystem::path MapImpl(std::basic_string_view<Char> text) {
  // Drop "X:" and the separators that follow it.
  if (HasDriveLetter(text)) text.remove_prefix(2);
  while (!text.empty() && (text.front() == Char('\\') || text.front() == Char('/'))) text.remove_prefix(1);
  std::basic_string<Char> relative(text);
  for (auto& c : relative) {
    if (c == Char('\\')) c = Char('/');
  }
  // When nothing is left, as for "C:\" or "", the result is the drive folder itself.
  if (relative.empty()) return SystemDrive();
  return SystemDrive() / std::filesystem::path(relative);
}

}  // namespace

std::filesystem::path MapWindowsPath(std::string_view windowsPath) { return MapImpl(windowsPath); }
std::filesystem::path MapWindowsPath(std::wstring_view windowsPath) { return MapImpl(windowsPath); }

std::filesystem::path LocalFolderFromSetting(std::string_view value) {
  // The drive check comes first, so "C:/x" is mapped instead of being refused for not starting
  // with '/'.
  if (HasDriveLetter(value)) return MapImpl(value);
  if (value.starts_with('/')) return std::filesystem::path(value);
  return {};
}

}  // namespace halvo::platform
