// The Click-to-Run registry texts the Office 365 updater reads: the update times (milliseconds
// since 1601) with their text form, and the requested versions ("<from>_<to>").
// The input is the value text; it is written into Windows/registry.json under the drive folder
// as every value the reads below consult, and also read directly as a time text.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utility/registry_utility.h"
#include "common/utility/string_utils.h"
#include "patchers/shared/office365/office365_registry.h"
#include "platform/registry_file.h"
#include "platform/windows_drive.h"
#include "support/fuzz_support.h"

namespace {

using nlohmann::json;

bool WriteRegistryFile(const std::string& text) {
  const auto path = halvo::platform::RegistryFilePath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* at = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0 && ok) {
    const auto n = ::write(fd, at, left);
    ok = n > 0;
    if (ok) {
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

void CheckTimeText(const std::string& formatted) {
  // "YYYY-MM-DDTHH:MM:SSZ" or nothing.
  if (!formatted.empty() && (formatted.size() != 20 || formatted[4] != '-' || formatted.back() != 'Z')) {
    throw std::logic_error("malformed time text: " + formatted);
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
  const auto text = halvo::fuzz::AsText(data, size);
  halvo::Office365Registry registry;

  // The raw bytes as wide characters too: values no UTF-8 conversion would give.
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * sizeof(wchar_t));
  for (const auto& wide : {halvo::string_utils::Utf8ToWide(text), raw}) {
    halvo::office365_registry::ParseUpdateTimeText(wide);
    CheckTimeText(registry.FormatUpdateTime(wide));
  }

  const json value = text;
  json document;
  document["SOFTWARE\\Microsoft\\Office\\ClickToRun\\UpdateStatus"] = {
      {"UpdateRequestedVersions", value}, {"UpdateApplyStartTime", value}, {"UpdateApplyEndTime", value}};
  document["SOFTWARE\\Microsoft\\Office\\ClickToRun\\Updates"] = {{"UpdateDetectionLastRunTime", value}};
  if (!WriteRegistryFile(document.dump(-1, ' ', false, json::error_handler_t::replace))) {
    std::abort();  // the scratch folder is ours: this is the harness failing
  }
  const auto requested = registry.GetRequestedVersion();
  if (requested.find(L'_') != std::wstring::npos) throw std::logic_error("requested version keeps a separator");
  registry.GetUpdateApplyStartTime();
  registry.GetUpdateDetectionLastRunTime();
  registry.GetUpdateStatusTime(L"UpdateApplyEndTime");
  return 0;
}
