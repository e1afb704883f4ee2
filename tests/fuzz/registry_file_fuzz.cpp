// The registry file (Windows/registry.json below the drive folder): every key the document
// names opened in both views, every value queried, and each read as text the way the
// engines read registry values.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utility/registry_utility.h"
#include "common/utility/string_utils.h"
#include "platform/registry_file.h"
#include "platform/windows_drive.h"
#include "support/fuzz_support.h"

namespace {

// Every open reads the whole file again, so an input asks about a few keys and values only:
// enough to reach the members of a small document while keeping the run fast.
constexpr std::size_t kMaxKeysAsked = 4;
constexpr std::size_t kMaxValuesQueried = 16;
constexpr std::size_t kMaxValuesReadAsText = 4;

bool WriteRegistryFile(const std::uint8_t* data, std::size_t size) {
  const auto path = halvo::platform::RegistryFilePath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0 && ok) {
    const auto n = ::write(fd, data, size);
    ok = n > 0;
    if (ok) {
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

void AskKey(const std::wstring& keyPath, const std::vector<std::wstring>& valueNames) {
  for (const auto view : {halvo::platform::RegistryView::kAsWritten, halvo::platform::RegistryView::kWow6432}) {
    const auto key = halvo::platform::OpenRegistryKey(keyPath, view);
    if (!key) continue;
    for (const auto& name : valueNames) key->Query(name);
  }
  // The 32-bit view first, then the 64-bit one: both ways of reading a value as text.
  for (std::size_t i = 0; i < valueNames.size() && i < kMaxValuesReadAsText; ++i) {
    std::wstring text;
    halvo::registry_utility::ReadRegistryValue(halvo::registry_utility::RootKey::LocalMachine, keyPath, valueNames[i],
                                               text, halvo::registry_utility::DefaultThen64Bit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  const auto drive = halvo::fuzz::ScratchFolder() / "drive";
  std::filesystem::create_directories(drive / "Windows");
  ::setenv(halvo::platform::kSystemDriveVariable, drive.c_str(), 1);
  halvo::registry_utility::testing::SetIs64BitWindows(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!WriteRegistryFile(data, size)) std::abort();  // the scratch folder is ours: this is the harness failing
  const auto document = nlohmann::json::parse(halvo::fuzz::AsText(data, size), nullptr, false);
  AskKey(L"Software\\Kelto", {L"", L"Version"});
  if (!document.is_object()) return 0;
  std::size_t keys = 0;
  for (const auto& [keyPath, values] : document.items()) {
    if (keys++ == kMaxKeysAsked) break;
    std::vector<std::wstring> names;
    if (values.is_object()) {
      for (const auto& [name, value] : values.items()) {
        if (names.size() == kMaxValuesQueried) break;
        names.push_back(halvo::string_utils::Utf8ToWide(name));
      }
    }
    AskKey(halvo::string_utils::Utf8ToWide(keyPath), names);
  }
  return 0;
}
