#pragma once
// The Office 365 updater's read-only window onto the Click-to-Run and Office policy registry keys.
// Nothing is cached: every call reads anew, so the update monitor sees what Click-to-Run changes.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/global_names.h"

namespace halvo {

// The status's name, which is also its registry value name; throws std::runtime_error
// ("Unknown UpdateStatus") for a value outside the table.
std::string UpdateStatusToString(UpdateStatus status);
std::wstring UpdateStatusToWideString(UpdateStatus status);

class IOffice365Registry {
 public:
  virtual ~IOffice365Registry() = default;
  virtual std::wstring ReadClickToRunValue(const std::wstring& subkey, const std::wstring& valueName) noexcept = 0;
  virtual std::wstring ReadPolicyValue(const std::wstring& subkey, const std::wstring& valueName) noexcept = 0;
  virtual std::string GetUpdatePath() noexcept = 0;
  virtual std::wstring GetUpdateTargetVersion() noexcept = 0;
  virtual std::wstring GetUpdateDeadline() noexcept = 0;
  virtual std::wstring GetDeferUpdateDays() noexcept = 0;
  // Milliseconds since 1601 (as Click-to-Run stores them) to whole seconds since 1970.
  virtual std::int64_t ParseUpdateTime(const std::wstring& timeText) noexcept = 0;
  virtual std::string FormatUpdateTime(const std::wstring& timeText) noexcept = 0;
  virtual bool AreUpdatesEnabled() noexcept = 0;
  virtual std::string GetUpdateFinalizeRun() noexcept = 0;
  // The version part of "UpdateRequestedVersions" ("<from>_<to>").
  virtual std::wstring GetRequestedVersion() noexcept = 0;
  virtual std::wstring GetOfficePackageVersion() noexcept = 0;
  virtual std::wstring GetUpdateToVersion() noexcept = 0;
  virtual std::int64_t GetUpdateDetectionLastRunTime() noexcept = 0;
  virtual std::int64_t GetUpdateApplyStartTime() noexcept = 0;
  virtual std::string GetUpdateApplyRun() noexcept = 0;
  virtual std::string GetInstallCdnUrl() noexcept = 0;
  virtual std::string GetUpdateCdnUrl() noexcept = 0;
  virtual std::string GetCdnBaseUrl() noexcept = 0;
  virtual std::string GetUpdateChannel() noexcept = 0;
  // Writes the Click-to-Run state to the log (info level).
  virtual void LogState() noexcept = 0;
  virtual std::string GetBlockedReason() noexcept = 0;
  virtual std::int64_t GetUpdateStatusTime(const std::wstring& valueName) noexcept = 0;
};

class Office365Registry : public IOffice365Registry {
 public:
  std::wstring ReadClickToRunValue(const std::wstring& subkey, const std::wstring& valueName) noexcept override;
  std::wstring ReadPolicyValue(const std::wstring& subkey, const std::wstring& valueName) noexcept override;
  std::string GetUpdatePath() noexcept override;
  std::wstring GetUpdateTargetVersion() noexcept override;
  std::wstring GetUpdateDeadline() noexcept override;
  std::wstring GetDeferUpdateDays() noexcept override;
  std::int64_t ParseUpdateTime(const std::wstring& timeText) noexcept override;
  std::string FormatUpdateTime(const std::wstring& timeText) noexcept override;
  bool AreUpdatesEnabled() noexcept override;
  std::string GetUpdateFinalizeRun() noexcept override;
  std::wstring GetRequestedVersion() noexcept override;
  std::wstring GetOfficePackageVersion() noexcept override;
  std::wstring GetUpdateToVersion() noexcept override;
  std::int64_t GetUpdateDetectionLastRunTime() noexcept override;
  std::int64_t GetUpdateApplyStartTime() noexcept override;
  std::string GetUpdateApplyRun() noexcept override;
  std::string GetInstallCdnUrl() noexcept override;
  std::string GetUpdateCdnUrl() noexcept override;
  std::string GetCdnBaseUrl() noexcept override;
  std::string GetUpdateChannel() noexcept override;
  void LogState() noexcept override;
  std::string GetBlockedReason() noexcept override;
  std::int64_t GetUpdateStatusTime(const std::wstring& valueName) noexcept override;
};

namespace office365_registry {

inline constexpr std::wstring_view kClickToRunRoot = L"SOFTWARE\\Microsoft\\Office\\ClickToRun\\";
inline constexpr std::wstring_view kPolicyRoot = L"SOFTWARE\\Policies\\Microsoft\\Office\\16.0\\Common\\";

inline constexpr std::wstring_view kConfigurationKey = L"Configuration";
inline constexpr std::wstring_view kUpdateStatusKey = L"UpdateStatus";
inline constexpr std::wstring_view kUpdatesKey = L"Updates";
inline constexpr std::wstring_view kInventoryKey = L"Inventory\\Office\\16.0";
inline constexpr std::wstring_view kInstallScenarioKey = L"Scenario\\INSTALL";
inline constexpr std::wstring_view kUpdateScenarioKey = L"Scenario\\UPDATE";
inline constexpr std::wstring_view kOfficeUpdatePolicyKey = L"OfficeUpdate";

// Seconds from 1601-01-01 to 1970-01-01, and the 100-ns units of a millisecond and a second.
inline constexpr std::int64_t kEpochDifferenceSeconds = 11'644'473'600;
inline constexpr std::int64_t kTicksPerMillisecond = 10'000;
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The largest millisecond count whose conversion cannot overflow; a text beyond it (or holding
// no number) reads as 0 seconds, the value of a missing time.
inline constexpr std::int64_t kMaxConvertibleMilliseconds = 922'337'203'685'477;

// Seconds since 1970 from a Click-to-Run time text (decimal milliseconds since 1601): leading
// blanks and a sign allowed, anything after the digits ignored; empty, unreadable or
// out-of-range text gives 0.
std::int64_t ParseUpdateTimeText(std::wstring_view timeText);

}  // namespace office365_registry

namespace office365_patcher {

// Years outside this range are not written: the time text is then empty.
inline constexpr std::int64_t kEarliestTextYear = 1400;
inline constexpr std::int64_t kLatestTextYear = 9999;

// Seconds since 1970 as "YYYY-MM-DDTHH:MM:SSZ" (UTC); 0 gives the empty text.
std::string UpdateTimeToText(std::int64_t seconds);

}  // namespace office365_patcher

}  // namespace halvo
