#pragma once
// Reads one registry value as text, choosing the registry view the way a 32-bit program on
// 64-bit Windows sees it: its own view is the 32-bit one (WOW6432Node), the 64-bit view is asked
// for explicitly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry_file.h"

namespace halvo::registry_utility {

// Any value other than 1 and 2 is Default.
enum RegistryView : int { Default = 0, Only64Bit = 1, DefaultThen64Bit = 2 };

// The hives; only HKEY_LOCAL_MACHINE exists on this platform.
enum class RootKey { LocalMachine };

// Text values are read into a buffer of this many bytes of UTF-16 (terminating NUL included);
// a longer value cannot be read.
inline constexpr std::size_t kTextBufferBytes = 1024;

// One opened key; empty when none is held.
class ScopedKey {
 public:
  ScopedKey() = default;
  explicit ScopedKey(platform::RegistryKey key) : key_(std::move(key)) {}
  bool IsOpen() const { return key_.has_value(); }
  const platform::RegistryKey* Get() const { return key_ ? &*key_ : nullptr; }
  void Close() { key_.reset(); }

 private:
  std::optional<platform::RegistryKey> key_;
};

// True when the value was read; output is written only then.
bool ReadRegistryValue(RootKey root, const std::wstring& subkey, const std::wstring& name, std::wstring& output,
                       int view);
// The value's type; 0 when it cannot be asked (logged).
std::uint32_t QueryRegistryValueType(const ScopedKey& key, const std::wstring& name);
// The system's bitness as system information answers it, learned once per process.
bool Is64BitWindows();

namespace testing {
// Pins (or, with nothing, forgets) the bitness the reader has learned.
void SetIs64BitWindows(std::optional<bool> is64Bit);
}  // namespace testing

}  // namespace halvo::registry_utility
