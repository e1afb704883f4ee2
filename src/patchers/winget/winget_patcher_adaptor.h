#pragma once
// The winget engine (provider 3): lists, scans, installs and upgrades products through the
// winget wrapper library, and sets winget's default proxy to the agent's proxy once per run.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/storage/proxy_config.h"
#include "common/utility/ruler.h"
#include "patchers/patcher.h"
#include "patchers/winget/winget_requests.h"
#include "patchers/winget/winget_sdk.h"

namespace halvo::winget {

// Whether the program runs as the local system account; nothing when it cannot tell.
using AccountProbe = std::function<std::optional<bool>()>;

class WingetPatcherAdaptor : public IPatcher {
 public:
  WingetPatcherAdaptor(std::shared_ptr<IRuler> rules, std::shared_ptr<IWingetSdk> sdk,
                       const std::optional<ProxyConfig>& proxy, AccountProbe runningAsSystem);

  ListResult List() override;
  ScanResult Scan(const PolicyPatchMap& patches) override;
  ApplyResult Apply(const std::vector<PatchReportEntry>& entries) override;
  UpgradeResult Upgrade(bool includeUnknown) override;

  const std::string& ProxyUrl() const { return proxyUrl_; }

 private:
  struct ListOutcome {
    std::int32_t code = 0;
    std::string message;
    ProductTable products;
  };

  void ConfigureProxy();
  // Every call goes through here, so that each is logged with credentials masked.
  WingetResponse Invoke(const std::string& request);
  ListOutcome RunList(const std::set<std::string>& ids);
  ScanResult BuildScanResults(const PolicyPatchMap& patches, const ProductTable& products) const;
  std::pair<std::int32_t, std::string> InstallOne(const Patch& patch);
  void CopyWingetLog(const std::string& logPath) const;

  // Copies winget's log of a call into ours when the scope of its answer is left, however it is left.
  struct CopyLogOnExit {
    const WingetPatcherAdaptor* self;
    const std::string& logPath;
    ~CopyLogOnExit() { self->CopyWingetLog(logPath); }
  };

  std::shared_ptr<IRuler> rules_;
  std::shared_ptr<IWingetSdk> sdk_;
  std::string proxyUrl_;
  bool proxyConfigured_ = false;
  AccountProbe runningAsSystem_;
};

// Winget result codes that mean "done, reboot pending".
inline constexpr std::array<std::int32_t, 3> kRebootPendingCodes = {
    static_cast<std::int32_t>(0x8A150109u), static_cast<std::int32_t>(0x8A15010Au),
    static_cast<std::int32_t>(0x8A15010Bu)};

// The largest winget log copied into ours: far above the log of one winget call, and a bound
// on what a log path naming something else can make the program hold.
inline constexpr std::uintmax_t kMaxWingetLogBytes = 8ull * 1024 * 1024;

inline constexpr std::string_view kWingetCliVersion = "1.28.190-4c36be9";
inline constexpr std::string_view kAbortedMessage = "Halvo execution was aborted";
inline constexpr std::string_view kAccountUnknownMessage = "Failed to find if proccess is running as SYSTEM/user";
inline constexpr std::string_view kListUnreadableMessage = "Failed to parse list command response";
inline constexpr std::string_view kUpgradeUnreadableMessage = "Failed to parse upgrade command response";

// "http://[user[:password]@]host:port", percent-encoded; empty for an empty configuration.
std::string BuildProxyUrl(const ProxyConfig& config);
// Drops every '<' and '>' and the white space at both ends.
std::string NormalizeVersion(std::string_view text);
// The patch is current for this record: winget offers nothing newer, or the patch's version
// is exactly the installed one.
bool IsUpToDate(const std::string& version, const WingetProduct& record);

}  // namespace halvo::winget

namespace halvo::winget_patcher_adaptor {

std::unique_ptr<IPatcher> NewWingetPatcherAdaptor(std::shared_ptr<IRuler> rules, std::shared_ptr<IWingetSdk> sdk,
                                                  const std::optional<ProxyConfig>& proxy,
                                                  winget::AccountProbe runningAsSystem);
// Loads the wrapper library at libraryPath and makes the engine over it.
std::unique_ptr<IPatcher> MakeWingetPatcherAdaptor(std::shared_ptr<IRuler> rules,
                                                   const std::optional<ProxyConfig>& proxy,
                                                   const std::filesystem::path& libraryPath);

}  // namespace halvo::winget_patcher_adaptor
