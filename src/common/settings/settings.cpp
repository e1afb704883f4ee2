/*
 * Reads the agent's registry settings through ReadRegistrySetting and keeps each answer for the
 * rest of the process. Every cached getter passes a compute lambda to a ProcessValue in one static
 * Cache, so the first call does the reading and later calls return the kept value until
 * testing::ResetCache. Helpers turn the raw text into flags, 32-bit integers, an Office 365 mode
 * and the internal-environment answer, which two flags require. InstallerDownloadToken and
 * CatalogArchiveKey bypass the cache and read the registry on each call.
 */
#include "common/settings/settings.h"

#include <cstdlib>
#include <locale>
#include <mutex>
#include <stdexcept>

#include "common/global_names.h"
#include "common/logger/logger.h"

namespace halvo {
namespace settings {
namespace {

// One value of the process: computed at its first use, then kept (thread-safe).
template <typename T>
class ProcessValue {
 public:
  // The lock is held while compute runs, so concurrent first calls compute once. Compute must not
  // call Get on this same value, because std::mutex is not recursive; nested calls on other
  // values, as MacRebootAlways makes, are fine.
  template <typename Compute>
  T Get(Compute&& compute) {
    std::lock_guard lock(mutex_);
    // An empty optional means "not computed yet". A computed empty string or false is still kept,
    // so a missing registry value is not read again.
    if (!value_) value_ = compute();
    return *value_;
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// Shared by every Settings object, so a value reflects the systemInfo and domain marker of
// whichever object computed it first.
struct Cache {
  ProcessValue<std::string> rootKey, serverKey, agentKey, divisionUid, location;
  ProcessValue<bool> macRebootAlways, saveSuccessfulDumps, prioritizeVmod, forceVendorDownloadFailure, internal;
  ProcessValue<Office365HandlingSettings> office365;
  ProcessValue<std::int64_t> startupDelay;

  void Reset() {
    // Every member is listed here, so testing::ResetCache forgets all of them. A new member must
    // be added to these lists.
    for (auto* v : {&rootKey, &serverKey, &agentKey, &divisionUid, &location}) v->Reset();
    for (auto* v : {&macRebootAlways, &saveSuccessfulDumps, &prioritizeVmod, &forceVendorDownloadFailure, &internal}) {
      v->Reset();
    }
    office365.Reset();
    startupDelay.Reset();
  }
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

std::string Name(std::string_view name) { return std::string(name); }

// The match is exact and case-sensitive: "True", "yes" and " 1" all give false.
bool IsFlag(const std::string& text) { return text == "1" || text == "true"; }

// Upper-cases each char on its own under the global locale, which lets the mode table below match
// without regard to case.
std::string Upper(const std::string& text) {
  const std::locale locale;
  std::string out = text;
  for (auto& c : out) c = std::toupper(c, locale);
  return out;
}

struct ModeName {
  std::string_view text;
  Office365HandlingMode mode;
};
// Scanned in order by ParseOffice365HandlingMode; the first name equal to the text, ignoring case,
// wins.
constexpr ModeName kModeNames[] = {
    {"custom", Office365HandlingMode::Custom},
    {"skip", Office365HandlingMode::Skip},
    {"customkeltopm", Office365HandlingMode::CustomKeltoPM},
    {"keltopm", Office365HandlingMode::KeltoPM},
};

constexpr std::int64_t kSecondsPerMinute = 60;

}  // namespace

// A variable that is set but empty gives an empty marker, which DetectInternalEnvironment treats
// as matching nothing.
std::string ConfiguredInternalDomainMarker() {
  const char* value = std::getenv(kInternalDomainMarkerVariable);
  return value != nullptr ? std::string(value) : std::string(kDefaultInternalDomainMarker);
}

std::unique_ptr<ISettings> MakeSettings(const std::shared_ptr<ISystemInfoGetter>& systemInfo,
                                        std::string internalDomainMarker) {
  return std::make_unique<Settings>(systemInfo, std::move(internalDomainMarker));
}

// A missing or unreadable value gives false, the same as an explicit "0".
bool ReadBoolSetting(const std::string& key, const std::string& name) {
  const auto text = ReadRegistrySetting(key, name);
  return text && IsFlag(*text);
}

std::optional<std::int32_t> ReadIntSetting(const std::string& key, const std::string& name) {
  const auto text = ReadRegistrySetting(key, name);
  if (!text) return std::nullopt;
  try {
    // std::stoi takes the leading number, so "30s" gives 30. "abc" throws invalid_argument and a
    // number beyond int range throws out_of_range; each failure is logged and becomes nullopt.
    return static_cast<std::int32_t>(std::stoi(*text, nullptr, 10));
  } catch (const std::invalid_argument&) {
    HALVO_LOG_ERROR("Invalid integer format for key='{}', name='{}', value='{}'", key, name, *text);
  } catch (const std::out_of_range&) {
    HALVO_LOG_ERROR("Integer out of range for key='{}', name='{}', value='{}'", key, name, *text);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Unexpected error getting int from key='{}', name='{}', value='{}': {}", key, name, *text, e.what());
  }
  return std::nullopt;
}

// With no Host value the answer is false. Otherwise any host containing "qa-" or "dev-" anywhere,
// such as "qa-build01", or containing a non-empty domain marker, counts as internal.
bool DetectInternalEnvironment(const Settings& settings) {
  const auto host = ReadRegistrySetting(settings.ServerKey(), Name(kHostValue));
  if (!host) return false;
  bool internal = false;
  for (const auto marker : kInternalHostMarkers) internal = internal || host->find(marker) != std::string::npos;
  const auto& domain = settings.InternalDomainMarker();
  internal = internal || (!domain.empty() && host->find(domain) != std::string::npos);
  if (internal) HALVO_LOG_INFO("Detected internal environment.");
  return internal;
}

// Unknown text, including empty text, gives Skip, not the default mode of
// Office365HandlingSettings; that default survives only when the value is absent.
Office365HandlingMode ParseOffice365HandlingMode(const std::string& text) {
  const auto upper = Upper(text);
  for (const auto& row : kModeNames) {
    if (upper == Upper(std::string(row.text))) return row.mode;
  }
  return Office365HandlingMode::Skip;
}

// Each field keeps its default when its registry value is absent. The timeout is stored in minutes
// and kept in seconds, so 90 becomes 5400.
Office365HandlingSettings ReadOffice365Handling(const Settings& settings) {
  Office365HandlingSettings result;
  const auto key = settings.AgentKey();
  if (const auto mode = ReadRegistrySetting(key, Name(kOffice365HandlingValue))) {
    result.mode = ParseOffice365HandlingMode(*mode);
  }
  if (const auto minutes = ReadIntSetting(key, Name(kOffice365TimeoutValue))) {
    // Widening before the multiplication keeps even the largest 32-bit minute count from
    // overflowing.
    result.timeout = static_cast<std::int64_t>(*minutes) * kSecondsPerMinute;
  }
  result.allowUI = ReadBoolSetting(key, Name(kOffice365AllowUIValue));
  return result;
}

namespace testing {
void ResetCache() { TheCache().Reset(); }
}  // namespace testing

}  // namespace settings

using namespace settings;

namespace {
// The key path depends on whether the OS is 64-bit, so systemInfo is asked once per key, at the
// first use.
std::string KeyPath(global_names::AgentRegistryKey key, ISystemInfoGetter& systemInfo) {
  return std::string(global_names::AgentRegistryKeyPath(key, systemInfo.Is64BitOs()));
}
}  // namespace

std::string Settings::RootKey() const {
  return TheCache().rootKey.Get([&] { return KeyPath(global_names::AgentRegistryKey::Agent, *systemInfo_); });
}

std::string Settings::ServerKey() const {
  return TheCache().serverKey.Get(
      [&] { return KeyPath(global_names::AgentRegistryKey::ServerSettings, *systemInfo_); });
}

std::string Settings::AgentKey() const {
  return TheCache().agentKey.Get([&] { return KeyPath(global_names::AgentRegistryKey::AgentSettings, *systemInfo_); });
}

// A missing value is cached as an empty string, so later calls return "" without reading the
// registry again.
std::string Settings::DivisionUid() {
  return TheCache().divisionUid.Get([&] { return ReadRegistrySetting(ServerKey(), Name(kDivisionUidValue)).value_or(""); });
}

std::string Settings::Location() {
  return TheCache().location.Get([&] { return ReadRegistrySetting(RootKey(), Name(kLocationValue)).value_or(""); });
}

// && short-circuits: outside the internal environment the registry flag is never read and the
// answer is false.
bool Settings::MacRebootAlways() {
  return TheCache().macRebootAlways.Get(
      [&] { return IsInternalEnvironment() && ReadBoolSetting(AgentKey(), Name(kMacRebootAlwaysValue)); });
}

bool Settings::SaveSuccessfulDumps() {
  return TheCache().saveSuccessfulDumps.Get([&] { return ReadBoolSetting(AgentKey(), Name(kSaveSuccessfulDumpsValue)); });
}

bool Settings::PrioritizeVmod() {
  return TheCache().prioritizeVmod.Get([&] { return ReadBoolSetting(AgentKey(), Name(kPrioritizeVmodValue)); });
}

bool Settings::ForceVendorDownloadFailure() {
  return TheCache().forceVendorDownloadFailure.Get(
      [&] { return IsInternalEnvironment() && ReadBoolSetting(AgentKey(), Name(kForceVendorDownloadFailureValue)); });
}

// Cached like the others, so the Host value and domain marker in force at the first call decide
// the answer for the whole run.
bool Settings::IsInternalEnvironment() {
  return TheCache().internal.Get([&] { return DetectInternalEnvironment(*this); });
}

Office365HandlingSettings Settings::Office365Handling() {
  return TheCache().office365.Get([&] { return ReadOffice365Handling(*this); });
}

// Zero, negative, missing and unparsable values all give 0; for example, -5 is kept as 0.
std::int64_t Settings::StartupDelaySecs() {
  return TheCache().startupDelay.Get([&] {
    const auto seconds = ReadIntSetting(AgentKey(), Name(kStartupDelayValue));
    return seconds && *seconds > 0 ? static_cast<std::int64_t>(*seconds) : std::int64_t{0};
  });
}

// Not cached: each call reads the registry again and returns "" when the value is absent.
std::string Settings::InstallerDownloadToken() {
  return ReadRegistrySetting(AgentKey(), Name(kInstallerDownloadTokenValue)).value_or("");
}

std::optional<std::string> Settings::CatalogArchiveKey() {
  return ReadRegistrySetting(AgentKey(), Name(kCatalogArchiveKeyValue));
}

}  // namespace halvo
