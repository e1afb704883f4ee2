#pragma once
// HKEY_LOCAL_MACHINE on this machine: the JSON file <drive>/Windows/registry.json, one object whose
// members are key paths ('\' separated, no hive name, matched without regard to case) holding
// objects of values. Writers (tests, stand-ins) take an exclusive flock and replace the file by
// rename, so a reader never sees half a file. Readers read it as any file from outside (a regular
// file within kMaxRegistryFileBytes) and keep what they read while the file stays as it was.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utility/expected.h"

namespace halvo::platform {

// Windows value type numbers.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// "The value does not exist", as Windows reports it (ERROR_FILE_NOT_FOUND).
inline constexpr int kRegistryValueNotFound = 2;

inline constexpr std::string_view kRegistryFileRelative = "Windows/registry.json";
// The largest registry file read: the agent's and Office's keys take a few kilobytes, and the
// parsed document is kept for the run. A larger file is read as no file.
inline constexpr std::uintmax_t kMaxRegistryFileBytes = 16ull * 1024 * 1024;
// A file whose last change is younger than this when it is read is read again at the next
// open: a change within the same tick of the file's clock would not show in its times.
inline constexpr std::chrono::seconds kRegistryChangeSettleTime{1};
// Key prefix that the 32-bit view of a 64-bit system puts after "Software".
inline constexpr std::wstring_view kWow6432Node = L"WOW6432Node";

struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::wstring text;                // REG_SZ, REG_EXPAND_SZ
  std::vector<std::wstring> texts;  // REG_MULTI_SZ
  std::uint64_t number = 0;         // REG_DWORD (low 32 bits), REG_QWORD
  std::vector<std::uint8_t> bytes;  // REG_BINARY

  static RegistryValue String(std::wstring value, std::uint32_t type = kRegSz);
  static RegistryValue Dword(std::uint32_t value);
  static RegistryValue Qword(std::uint64_t value);
  static RegistryValue MultiString(std::vector<std::wstring> values);
  static RegistryValue Binary(std::vector<std::uint8_t> value);
};

// How a key path is looked up. kWow6432 is the 32-bit view of a 64-bit system: a path below
// "Software" reads from "Software\WOW6432Node\..." (a path already naming WOW6432Node stays).
// kAsWritten is the 64-bit view, and the only view of a 32-bit system.
enum class RegistryView { kAsWritten, kWow6432 };

// <SystemDrive()>/Windows/registry.json
std::filesystem::path RegistryFilePath();

// The path a view reads: separators at both ends dropped, WOW6432Node inserted for kWow6432.
std::wstring ResolveRegistryPath(std::wstring_view keyPath, RegistryView view);

// An opened key: the values it held when it was opened. Value names match without regard to case.
class RegistryKey {
 public:
  RegistryKey(std::wstring path, std::map<std::wstring, RegistryValue> values)
      : path_(std::move(path)), values_(std::move(values)) {}
  // The value, or kRegistryValueNotFound.
  tl::expected<RegistryValue, int> Query(std::wstring_view name) const;
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
  std::map<std::wstring, RegistryValue> values_;  // keyed by folded name
};

// The key, or nothing when the file or the key does not exist. A file that cannot be read (not a
// regular file, too large, not a JSON object) counts as empty, with one error line naming it.
std::optional<RegistryKey> OpenRegistryKey(std::wstring_view keyPath, RegistryView view);

// Writers: create the key (and the file) as needed. False when the file cannot be replaced.
bool WriteRegistryValue(std::wstring_view keyPath, std::wstring_view name, const RegistryValue& value,
                        RegistryView view = RegistryView::kAsWritten);
bool DeleteRegistryValue(std::wstring_view keyPath, std::wstring_view name,
                         RegistryView view = RegistryView::kAsWritten);
bool DeleteRegistryKey(std::wstring_view keyPath, RegistryView view = RegistryView::kAsWritten);

// Case folding used for key paths and value names (ASCII letters and what towlower maps).
std::wstring FoldRegistryName(std::wstring_view name);

}  // namespace halvo::platform
