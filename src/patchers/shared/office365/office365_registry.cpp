/*
 * Reads Click-to-Run and Office policy values from the local-machine registry, turns
 * Click-to-Run's time texts into seconds since 1970 and back into UTC text, and writes the update
 * state to the log. Every getter goes through ReadClickToRunValue or ReadPolicyValue. These join
 * the matching root to the subkey and turn any exception into an empty string, so a missing,
 * unreadable or failing value looks the same to callers: empty text, or 0 for a time. Times go
 * through ParseUpdateTimeText and then through UpdateTimeToText, which uses CivilFromDays.
 * LogState groups the getters into separate log lines.
 */
#include "patchers/shared/office365/office365_registry.h"

#include <array>
#include <cwctype>
#include <limits>
#include <locale>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/logger/logger.h"
#include "common/utility/registry_utility.h"
#include "common/utility/string_utils.h"

namespace halvo {
namespace {

using namespace office365_registry;

// GetRequestedVersion fills this with the raw value as UTF-8 when the value does not have exactly
// one '_'.
constexpr std::string_view kRequestedVersionsWarning = "Failed to parse UpdateRequestedVersions regkey | [{}]";

// Both roots end in a backslash, so plain concatenation gives a full path, e.g. kClickToRunRoot
// followed by "Configuration".
std::wstring ReadValue(std::wstring_view root, const std::wstring& subkey, const std::wstring& valueName) {
  std::wstring result;
  std::wstring keyPath(root);
  keyPath += subkey;
  // The success flag is not needed: a value that cannot be read leaves the text empty.
  registry_utility::ReadRegistryValue(registry_utility::RootKey::LocalMachine, keyPath, valueName, result,
                                      registry_utility::DefaultThen64Bit);
  return result;
}

// Copies the view into a std::wstring, because the Read*Value methods take const std::wstring&.
std::wstring W(std::wstring_view text) { return std::wstring(text); }

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  // Trace for days = 0: days becomes 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306,
  // monthIndex 10. That gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  // Division truncates toward zero, so for negative days the dividend is lowered by 146096 first.
  // This makes era the floor and keeps dayOfEra in 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months are counted from March (index 0), so indexes 10 and 11 are January and February. They
  // belong to the next civil year, hence the +1 in the year below.
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

// Linear scan of kUpdateStatusNames. A status missing from the table throws, and the noexcept
// getters do not catch this, so the table must list every status.
std::string UpdateStatusToString(UpdateStatus status) {
  for (const auto& [value, name] : kUpdateStatusNames) {
    if (value == status) return std::string(name);
  }
  throw std::runtime_error("Unknown UpdateStatus");
}

// The wide form is the registry value name that GetUpdateStatusTime reads.
std::wstring UpdateStatusToWideString(UpdateStatus status) {
  return string_utils::WidenAscii(UpdateStatusToString(status));
}

namespace office365_registry {

// Example: "11644473601000" gives 11644473601000 * 10000 / 10000000 = 11644473601 seconds since
// 1601, minus 11644473600, which is 1. The instant 1970-01-01 itself gives 0, the same as a
// missing time.
std::int64_t ParseUpdateTimeText(std::wstring_view text) {
  std::size_t at = 0;
  while (at < text.size() && std::iswspace(static_cast<std::wint_t>(text[at]))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) {
    negative = text[at] == L'-';
    ++at;
  }
  const std::size_t digitsStart = at;
  std::int64_t milliseconds = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    // The check comes before the multiply: once the value passes the bound, the next digit could
    // overflow. Stopping there leaves a value above the bound, which the next test turns into 0.
    if (milliseconds > kMaxConvertibleMilliseconds) break;
    milliseconds = milliseconds * 10 + (text[at] - L'0');
  }
  // Covers empty text, blanks only, and a sign with no digits.
  if (at == digitsStart || milliseconds > kMaxConvertibleMilliseconds) return 0;
  if (negative) milliseconds = -milliseconds;
  // The integer division truncates toward zero, so a fraction of a second is dropped. The bound
  // keeps milliseconds * 10000 inside int64.
  return milliseconds * kTicksPerMillisecond / kTicksPerSecond - kEpochDifferenceSeconds;
}

}  // namespace office365_registry

namespace office365_patcher {

std::string UpdateTimeToText(std::int64_t seconds) {
  if (seconds == 0) return {};
  constexpr std::int64_t kSecondsPerDay = 86'400;
  // For negative seconds the truncating / and % give a negative remainder. For example, -1 first
  // gives days 0 and second -1, and the fix below makes it day -1 at second 86399, which is
  // 1969-12-31T23:59:59Z.
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  // The range keeps {:04} at exactly four digits, so every text has the same length.
  if (year < kEarliestTextYear || year > kLatestTextYear) return {};
  // Example: 86461 seconds gives days 1 and secondOfDay 61, so "1970-01-02T00:01:01Z".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secondOfDay / 3600,
                     secondOfDay / 60 % 60, secondOfDay % 60);
}

}  // namespace office365_patcher

// The method is noexcept, so an escaping exception would call std::terminate; it is turned into an
// empty value instead.
std::wstring Office365Registry::ReadClickToRunValue(const std::wstring& subkey, const std::wstring& valueName) noexcept {
  try {
    return ReadValue(kClickToRunRoot, subkey, valueName);
  } catch (...) {
    return {};
  }
}

std::wstring Office365Registry::ReadPolicyValue(const std::wstring& subkey, const std::wstring& valueName) noexcept {
  try {
    return ReadValue(kPolicyRoot, subkey, valueName);
  } catch (...) {
    return {};
  }
}

// UTF-8, so the value can go straight into the narrow log formats.
std::string Office365Registry::GetUpdatePath() noexcept {
  return string_utils::WideToUtf8(ReadPolicyValue(W(kOfficeUpdatePolicyKey), L"UpdatePath"));
}
std::wstring Office365Registry::GetUpdateTargetVersion() noexcept {
  return ReadPolicyValue(W(kOfficeUpdatePolicyKey), L"UpdateTargetVersion");
}
std::wstring Office365Registry::GetUpdateDeadline() noexcept {
  return ReadPolicyValue(W(kOfficeUpdatePolicyKey), L"UpdateDeadline");
}
std::wstring Office365Registry::GetDeferUpdateDays() noexcept {
  return ReadPolicyValue(W(kOfficeUpdatePolicyKey), L"DeferUpdateDays");
}

std::int64_t Office365Registry::ParseUpdateTime(const std::wstring& timeText) noexcept {
  return ParseUpdateTimeText(timeText);
}

// Any text that parses to 0 (missing, unreadable, out of range) also comes out empty, because
// UpdateTimeToText maps 0 to empty text.
std::string Office365Registry::FormatUpdateTime(const std::wstring& timeText) noexcept {
  if (timeText.empty()) return {};
  try {
    return office365_patcher::UpdateTimeToText(ParseUpdateTime(timeText));
  } catch (...) {
    return {};
  }
}

// The text must be exactly four characters matching "true" in any letter case under the global
// locale. So "TRUE" passes, while "1", " true" or a missing value give false.
bool Office365Registry::AreUpdatesEnabled() noexcept {
  const std::wstring value = ReadClickToRunValue(W(kConfigurationKey), L"UpdatesEnabled");
  constexpr std::wstring_view kTrue = L"true";
  if (value.size() != kTrue.size()) return false;
  const std::locale locale;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (std::toupper(value[i], locale) != std::toupper(kTrue[i], locale)) return false;
  }
  return true;
}

std::string Office365Registry::GetUpdateFinalizeRun() noexcept {
  return string_utils::WideToUtf8(ReadClickToRunValue(W(kUpdateStatusKey), L"UpdateFinalizeRun"));
}

// Examples: "16.0.1_16.0.2" gives "16.0.2"; "abc_" gives empty with no warning; "a_b_c" and "abc"
// log the warning and give empty. An empty value gives empty silently.
std::wstring Office365Registry::GetRequestedVersion() noexcept {
  const std::wstring value = ReadClickToRunValue(W(kUpdateStatusKey), L"UpdateRequestedVersions");
  const auto first = value.find(L'_');
  // Exactly two parts: one separator, the version after it (possibly empty).
  if (first != std::wstring::npos && value.find(L'_', first + 1) == std::wstring::npos) {
    return value.substr(first + 1);
  }
  if (!value.empty()) HALVO_LOG_WARN(kRequestedVersionsWarning, string_utils::WideToUtf8(value));
  return {};
}

std::wstring Office365Registry::GetOfficePackageVersion() noexcept {
  return ReadClickToRunValue(W(kInventoryKey), L"OfficePackageVersion");
}
std::wstring Office365Registry::GetUpdateToVersion() noexcept {
  return ReadClickToRunValue(W(kConfigurationKey), L"UpdateToVersion");
}
// A missing or unreadable value gives 0, which compares as earlier than any recorded run.
std::int64_t Office365Registry::GetUpdateDetectionLastRunTime() noexcept {
  return ParseUpdateTime(ReadClickToRunValue(W(kUpdatesKey), L"UpdateDetectionLastRunTime"));
}
std::int64_t Office365Registry::GetUpdateApplyStartTime() noexcept {
  return ParseUpdateTime(ReadClickToRunValue(W(kUpdateStatusKey), L"UpdateApplyStartTime"));
}
std::string Office365Registry::GetUpdateApplyRun() noexcept {
  return string_utils::WideToUtf8(ReadClickToRunValue(W(kUpdateStatusKey), L"UpdateApplyRun"));
}
std::string Office365Registry::GetInstallCdnUrl() noexcept {
  return string_utils::WideToUtf8(ReadClickToRunValue(W(kInstallScenarioKey), L"CDNUrl"));
}
std::string Office365Registry::GetUpdateCdnUrl() noexcept {
  return string_utils::WideToUtf8(ReadClickToRunValue(W(kUpdateScenarioKey), L"CDNUrl"));
}
std::string Office365Registry::GetCdnBaseUrl() noexcept {
  return string_utils::WideToUtf8(ReadClickToRunValue(W(kConfigurationKey), L"CDNBaseUrl"));
}
std::string Office365Registry::GetUpdateChannel() noexcept {
  return string_utils::WideToUtf8(ReadClickToRunValue(W(kConfigurationKey), L"UpdateChannel"));
}
std::string Office365Registry::GetBlockedReason() noexcept {
  return string_utils::WideToUtf8(ReadClickToRunValue(W(kUpdatesKey), L"BlockedReason"));
}
// valueName is the status's name, as given by UpdateStatusToWideString.
std::int64_t Office365Registry::GetUpdateStatusTime(const std::wstring& valueName) noexcept {
  return ParseUpdateTime(ReadClickToRunValue(W(kUpdateStatusKey), valueName));
}

// The order of the lines is fixed: apply, download, finalize, versions, CDNs, then the four Group
// Policy values. Each policy value is logged only when set.
void Office365Registry::LogState() noexcept {
  // Each line on its own: a line that cannot be written does not stop the dump.
  const auto statusTime = [this](const wchar_t* name) {
    return FormatUpdateTime(ReadClickToRunValue(W(kUpdateStatusKey), name));
  };
  // Anything thrown by the reads, conversions or logging inside one line is dropped, because
  // LogState is noexcept.
  const auto step = [](auto&& write) {
    try {
      write();
    } catch (...) {
    }
  };
  step([&] {
    const auto run = GetUpdateApplyRun();
    const auto start = statusTime(L"UpdateApplyStartTime");
    const auto end = statusTime(L"UpdateApplyEndTime");
    HALVO_LOG_INFO("Apply | Run '{}' Start '{}' End '{}'", run, start, end);
  });
  step([&] {
    const auto start = statusTime(L"UpdateDownloadStartTime");
    const auto end = statusTime(L"UpdateDownloadEndTime");
    HALVO_LOG_INFO("Download | Start '{}' End '{}'", start, end);
  });
  step([&] {
    const auto run = GetUpdateFinalizeRun();
    const auto start = statusTime(L"UpdateFinalizeStartTime");
    const auto end = statusTime(L"UpdateFinalizeEndTime");
    HALVO_LOG_INFO("Finalize | Run '{}' Start '{}' End '{}'", run, start, end);
  });
  step([&] {
    // The install-scenario Version and VersionToReport have no getters of their own, so they are
    // read directly.
    const auto install = ReadClickToRunValue(W(kInstallScenarioKey), L"Version");
    const auto report = ReadClickToRunValue(W(kConfigurationKey), L"VersionToReport");
    const auto inventory = GetOfficePackageVersion();
    const auto requested = GetRequestedVersion();
    HALVO_LOG_INFO("Versions | Install '{}' Report '{}' Inventory '{}' Requested '{}'",
                   string_utils::WideToUtf8(install), string_utils::WideToUtf8(report),
                   string_utils::WideToUtf8(inventory), string_utils::WideToUtf8(requested));
  });
  step([&] {
    HALVO_LOG_INFO("CDNs | Base '{}' UpdateChannel '{}' Install '{}' Update '{}'", GetCdnBaseUrl(),
                   GetUpdateChannel(), GetInstallCdnUrl(), GetUpdateCdnUrl());
  });
  step([&] {
    const auto value = GetUpdateTargetVersion();
    if (!value.empty()) HALVO_LOG_INFO("O365 has a Group Policy TargetVersion '{}'", string_utils::WideToUtf8(value));
  });
  step([&] {
    const auto value = GetUpdatePath();
    if (!value.empty()) HALVO_LOG_INFO("O365 has a Group Policy UpdatePath '{}'", value);
  });
  step([&] {
    const auto value = GetUpdateDeadline();
    if (!value.empty()) HALVO_LOG_INFO("O365 has a Group Policy UpdateDeadline '{}'", string_utils::WideToUtf8(value));
  });
  step([&] {
    const auto value = GetDeferUpdateDays();
    if (!value.empty()) HALVO_LOG_INFO("O365 has a Group Policy DeferUpdate '{}'", string_utils::WideToUtf8(value));
  });
}

}  // namespace halvo
