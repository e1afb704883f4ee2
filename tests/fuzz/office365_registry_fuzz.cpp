// The Click-to-Run registry texts the Office 365 updater reads: the update times (milliseconds
// since 1601) with their text form, and the requested versions ("<from>_<to>").
// The input is the value text, handed to the updater's reads as every Click-to-Run value; the
// registry file itself has its own target (registry_file).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/utility/string_utils.h"
#include "patchers/shared/office365/office365_registry.h"
#include "support/fuzz_support.h"

namespace {

// The updater's registry reads over one fixed value text.
class FixedValueRegistry : public halvo::Office365Registry {
 public:
  explicit FixedValueRegistry(std::wstring value) : value_(std::move(value)) {}
  std::wstring ReadClickToRunValue(const std::wstring&, const std::wstring&) noexcept override { return value_; }
  std::wstring ReadPolicyValue(const std::wstring&, const std::wstring&) noexcept override { return value_; }

 private:
  std::wstring value_;
};

void CheckTimeText(const std::string& formatted) {
  // "YYYY-MM-DDTHH:MM:SSZ" or nothing.
  if (!formatted.empty() && (formatted.size() != 20 || formatted[4] != '-' || formatted.back() != 'Z')) {
    throw std::logic_error("malformed time text: " + formatted);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  halvo::fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text as UTF-8, and the raw bytes as wide characters: values no UTF-8 conversion would give.
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * sizeof(wchar_t));
  for (auto& wide : {halvo::string_utils::Utf8ToWide(halvo::fuzz::AsText(data, size)), raw}) {
    FixedValueRegistry registry(wide);
    halvo::office365_registry::ParseUpdateTimeText(wide);
    CheckTimeText(registry.FormatUpdateTime(wide));
    const auto requested = registry.GetRequestedVersion();
    if (requested.find(L'_') != std::wstring::npos) throw std::logic_error("requested version keeps a separator");
    registry.GetUpdateApplyStartTime();
    registry.GetUpdateDetectionLastRunTime();
    registry.GetUpdateStatusTime(L"UpdateApplyEndTime");
    registry.AreUpdatesEnabled();
    registry.LogState();
  }
  return 0;
}
