#pragma once
// The agent's settings from its registry keys, each read once per process, plus the two answers
// of system information that engines holding only the settings need.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/utility/system_info_getter.h"

namespace halvo {

enum class Office365HandlingMode : std::int32_t { Custom = 0, Skip = 1, CustomKeltoPM = 2, KeltoPM = 3 };

struct Office365HandlingSettings {
  Office365HandlingMode mode = Office365HandlingMode::CustomKeltoPM;
  std::int64_t timeout = 7200;  // seconds
  bool allowUI = false;
  bool operator==(const Office365HandlingSettings&) const = default;
};

class ISettings {
 public:
  virtual ~ISettings() = default;
  virtual std::string DivisionUid() = 0;
  virtual std::string Location() = 0;
  virtual bool MacRebootAlways() = 0;
  virtual bool SaveSuccessfulDumps() = 0;
  virtual bool PrioritizeVmod() = 0;
  virtual bool ForceVendorDownloadFailure() = 0;
  virtual bool IsInternalEnvironment() = 0;
  virtual Office365HandlingSettings Office365Handling() = 0;
  virtual std::string SystemLocale() = 0;
  virtual std::filesystem::path TempFolder() = 0;
  virtual std::int64_t StartupDelaySecs() = 0;
  // Secrets the engines hand to their libraries; not kept by this object, each engine reads its own once.
  virtual std::string InstallerDownloadToken() = 0;            // empty when not set
  virtual std::optional<std::string> CatalogArchiveKey() = 0;  // as stored; absent when not set
};

namespace settings {

// Part of the domain name of the maker's internal test systems: a "Host" containing it marks an
// internal environment, like "qa-" and "dev-". The environment variable below replaces it for
// a run; an empty marker matches nothing.
inline constexpr std::string_view kDefaultInternalDomainMarker = "internal.keltormm";
inline constexpr const char* kInternalDomainMarkerVariable = "HALVO_INTERNAL_DOMAIN_MARKER";

inline constexpr std::string_view kDivisionUidValue = "DivisionUID";
inline constexpr std::string_view kLocationValue = "Location";
inline constexpr std::string_view kMacRebootAlwaysValue = "Mac3PPRebootAlways";
inline constexpr std::string_view kSaveSuccessfulDumpsValue = "KELTOPM_SAVE_SUCCESSFUL_DUMPS";
inline constexpr std::string_view kPrioritizeVmodValue = "3PPPriorizeVMOD";
inline constexpr std::string_view kForceVendorDownloadFailureValue = "3ppForceVendorDownloadFailure";
inline constexpr std::string_view kHostValue = "Host";
inline constexpr std::string_view kOffice365HandlingValue = "3PPCustomOffice365Handling";
inline constexpr std::string_view kOffice365TimeoutValue = "3PPCustomOffice365Timeout";
inline constexpr std::string_view kOffice365AllowUIValue = "3PPCustomOffice365AllowUI";
inline constexpr std::string_view kStartupDelayValue = "HalvoStartupDelaySimulatedSecs";
// The installer-download token of the OPSWAT engine; no token when absent.
inline constexpr std::string_view kInstallerDownloadTokenValue = "KELTOPM_INSTALLER_DOWNLOAD_TOKEN";
// The registry text value that holds the catalog's archive key.
inline constexpr std::string_view kCatalogArchiveKeyValue = "CatalogArchiveKey";

inline constexpr std::string_view kInternalHostMarkers[] = {"qa-", "dev-"};

}  // namespace settings

class Settings : public ISettings {
 public:
  explicit Settings(std::shared_ptr<ISystemInfoGetter> systemInfo,
                    std::string internalDomainMarker = std::string(settings::kDefaultInternalDomainMarker))
      : systemInfo_(std::move(systemInfo)), internalDomainMarker_(std::move(internalDomainMarker)) {}
  std::string DivisionUid() override;
  std::string Location() override;
  bool MacRebootAlways() override;
  bool SaveSuccessfulDumps() override;
  bool PrioritizeVmod() override;
  bool ForceVendorDownloadFailure() override;
  bool IsInternalEnvironment() override;
  Office365HandlingSettings Office365Handling() override;
  std::string SystemLocale() override { return systemInfo_->GetSystemLocale(); }
  std::filesystem::path TempFolder() override { return systemInfo_->GetTempFolder(); }
  std::int64_t StartupDelaySecs() override;
  std::string InstallerDownloadToken() override;
  std::optional<std::string> CatalogArchiveKey() override;

  // The key texts for this system's bitness, chosen at first use and kept for the run.
  std::string RootKey() const;
  std::string ServerKey() const;
  std::string AgentKey() const;
  const std::string& InternalDomainMarker() const { return internalDomainMarker_; }

 private:
  std::shared_ptr<ISystemInfoGetter> systemInfo_;
  std::string internalDomainMarker_;
};

namespace settings {

std::unique_ptr<ISettings> MakeSettings(const std::shared_ptr<ISystemInfoGetter>& systemInfo,
                                        std::string internalDomainMarker = std::string(kDefaultInternalDomainMarker));

// The marker in force: the environment variable's value when it is set, else the default.
std::string ConfiguredInternalDomainMarker();

std::optional<std::string> ReadRegistrySetting(const std::string& key, const std::string& name);
// True only for exactly "1" or "true".
bool ReadBoolSetting(const std::string& key, const std::string& name);
// Leading blanks, a sign, digits up to the first other character; within 32 bits.
std::optional<std::int32_t> ReadIntSetting(const std::string& key, const std::string& name);
bool DetectInternalEnvironment(const Settings& settings);
Office365HandlingSettings ReadOffice365Handling(const Settings& settings);
Office365HandlingMode ParseOffice365HandlingMode(const std::string& text);

namespace testing {
// Forgets every value read so far (they are otherwise kept for the whole process).
void ResetCache();
}  // namespace testing

}  // namespace settings
}  // namespace halvo
