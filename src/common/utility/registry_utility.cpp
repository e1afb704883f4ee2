/*
 * Reads one registry value as text, picking the registry view from the system's bitness. The
 * bitness is asked once per process under a mutex, and tests may pin or forget it. A key is opened
 * under the chosen view, the value's type is queried, and then string or DWORD data is turned into
 * text.
 */
#include "common/utility/registry_utility.h"

#include <mutex>

#include "common/logger/logger.h"
#include "common/utility/system_info_getter.h"

namespace halvo::registry_utility {
namespace {

// Guards gIs64Bit, which stays empty until first asked or after a test forgets it.
std::mutex gBitnessMutex;
std::optional<bool> gIs64Bit;

// Concurrent first callers run the system query only once; later callers reuse the cached answer.
bool KnownIs64BitWindows() {
  std::lock_guard lock(gBitnessMutex);
  if (!gIs64Bit) gIs64Bit = Is64BitWindows();
  return *gIs64Bit;
}

// Failure to open gives an empty ScopedKey rather than an error.
ScopedKey Open(const std::wstring& subkey, platform::RegistryView view) {
  auto key = platform::OpenRegistryKey(subkey, view);
  return key ? ScopedKey(std::move(*key)) : ScopedKey();
}

// Size of the text in UTF-16 units, as the Windows buffer holds it.
std::size_t Utf16Units(const std::wstring& text) {
  std::size_t units = 0;
  for (const wchar_t c : text) units += static_cast<std::uint32_t>(c) > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace

bool Is64BitWindows() {
  // Asks system information on each call; the caching lives in KnownIs64BitWindows.
  SystemInfoGetter info(process_executer::MakeProcessExecuter());
  return info.Is64BitOs();
}

std::uint32_t QueryRegistryValueType(const ScopedKey& key, const std::wstring& name) {
  // A closed key is treated as a value that is not found.
  const auto value = key.IsOpen() ? key.Get()->Query(name) : tl::expected<platform::RegistryValue, int>(
                                                                  tl::make_unexpected(platform::kRegistryValueNotFound));
  if (!value) {
    HALVO_LOG_ERROR(L"Could not query type of registry key: {}. Error code: {}", name, value.error());
    return 0;
  }
  return value->type;
}

bool ReadRegistryValue(RootKey, const std::wstring& subkey, const std::wstring& name, std::wstring& output, int view) {
  const bool is64 = KnownIs64BitWindows();
  ScopedKey key;
  if (view == Only64Bit) {
    if (!is64) return false;
    key = Open(subkey, platform::RegistryView::kAsWritten);
  } else {
    // On 64-bit systems Default and DefaultThen64Bit first use the WOW6432 view. Only
    // DefaultThen64Bit then retries the key as written.
    key = Open(subkey, is64 ? platform::RegistryView::kWow6432 : platform::RegistryView::kAsWritten);
    if (!key.IsOpen() && view == DefaultThen64Bit && is64) key = Open(subkey, platform::RegistryView::kAsWritten);
  }
  if (!key.IsOpen()) return false;

  const auto type = QueryRegistryValueType(key, name);
  switch (type) {
    case platform::kRegSz:
    case platform::kRegExpandSz: {
      auto text = key.Get()->Query(name)->text;
      // Environment references stay as they are: the value is not expanded.
      if ((Utf16Units(text) + 1) * 2 > kTextBufferBytes) break;
      // The text is cut at the first embedded NUL.
      const auto nul = text.find(L'\0');
      if (nul != std::wstring::npos) text.resize(nul);
      output = std::move(text);
      return true;
    }
    case platform::kRegDword: {
      // The DWORD is read as signed, so 0xFFFFFFFF becomes L"-1".
      const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(key.Get()->Query(name)->number));
      output = std::to_wstring(value);
      return true;
    }
    case platform::kRegNone:
      break;
    default:
      HALVO_LOG_ERROR(L"Registry key type not supported: {} for key: {}\\{}", type, subkey, name);
      return false;
  }
  HALVO_LOG_ERROR(L"Could not read registry key {}\\{}", subkey, name);
  return false;
}

namespace testing {
void SetIs64BitWindows(std::optional<bool> is64Bit) {
  std::lock_guard lock(gBitnessMutex);
  gIs64Bit = is64Bit;
}
}  // namespace testing

}  // namespace halvo::registry_utility
