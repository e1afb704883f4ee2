/*
 * Turns the engine's IPatcher calls (List, Scan, Apply, Upgrade) into JSON requests built by
 * requests::, sends them through an IWingetSdk, and reads the answers with responses::. The proxy
 * URL is built once at construction and sent to winget as default settings before the first list,
 * install or upgrade. The settings are marked done only when that call succeeds, so a failure is
 * retried later. A CopyLogOnExit copies winget's log file into ours when each list or install
 * returns. agentAlive is checked before work and between entries, so a stopping agent ends the
 * operation with kAbortedMessage.
 */
#include "patchers/winget/winget_patcher_adaptor.h"

#include <algorithm>
#include <locale>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "common/data/patch_types.h"
#include "common/logger/log_pieces.h"
#include "common/logger/logger.h"
#include "common/monitoring/parent_watchdog.h"
#include "common/utility/fileutils.h"
#include "common/utility/string_utils.h"
#include "common/utility/system_info_getter.h"

namespace halvo::winget {
namespace {

using nlohmann::json;

constexpr int kLibraryWinget = static_cast<int>(PatchLibrary::Winget);
constexpr int kStatusInstalled = static_cast<int>(ApprovalStatus::Installed);
constexpr int kStatusFailed = static_cast<int>(ApprovalStatus::Failed);
// Product-presence codes passed to rules_->Apply by BuildScanResults.
constexpr int kProductInstalled = 1;
constexpr int kProductMissing = 2;
// List's per-id codes: 1 when winget reports no available version, 2 otherwise.
constexpr int kListUpToDate = 1;
constexpr int kListOutdated = 2;

// Every request and answer can carry the proxy URL (settings) or winget's echo of it, so
// credentials are masked in all of them before they reach our log.
constexpr bool kMaskCredentials = true;

// A code in kRebootPendingCodes counts as installed, with the reboot-pending flag set.
bool IsRebootPending(std::int32_t code) {
  return std::ranges::find(kRebootPendingCodes, code) != kRebootPendingCodes.end();
}

bool AgentGone() { return !agentAlive.load(); }

// Unknown or Neutral on either side matches anything. Otherwise the values must be equal, so
// installed x64 against wanted x86 is skipped.
bool ArchitecturesCompatible(int installed, int wanted) {
  const auto neutralOrUnknown = [](int arch) {
    return arch == static_cast<int>(Architecture::Unknown) || arch == static_cast<int>(Architecture::Neutral);
  };
  return neutralOrUnknown(installed) || neutralOrUnknown(wanted) || installed == wanted;
}

}  // namespace

std::string BuildProxyUrl(const ProxyConfig& config) {
  // A negative port cannot be written in a URL; such settings are as unusable as an empty host.
  if (config.IsEmpty() || config.port < 0) return {};
  boost::urls::url url;
  url.set_scheme("http");
  if (!config.userName.empty()) {
    url.set_user(config.userName);
    if (!config.password.empty()) url.set_password(config.password);
  }
  // An IPv6 literal is a host only in brackets; written as a name it would be percent-encoded.
  if (const auto ipv6 = boost::urls::parse_ipv6_address(config.host)) {
    url.set_host_ipv6(*ipv6);
  } else {
    url.set_host(config.host);
  }
  url.set_port(std::to_string(config.port));
  return std::string(url.buffer());
}

// Every '<' and '>' is removed wherever it stands, then whitespace is trimmed at both ends under
// the classic locale, e.g. " <1.2.3> " becomes "1.2.3". The classic locale keeps the result
// independent of the global locale.
std::string NormalizeVersion(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c != '<' && c != '>') result.push_back(c);
  }
  const auto& classic = std::locale::classic();
  const auto isSpace = [&classic](char c) { return std::isspace(c, classic); };
  const auto first = std::ranges::find_if_not(result, isSpace);
  result.erase(result.begin(), first);
  while (!result.empty() && isSpace(result.back())) result.pop_back();
  return result;
}

// Up to date when winget lists no available version, or when the patch version equals the
// installed one as text. So installed "1.2" against patch "1.2.0" counts as outdated.
bool IsUpToDate(const std::string& version, const WingetProduct& record) {
  const auto installed = NormalizeVersion(record.installedVersion);
  const auto available = NormalizeVersion(record.availableVersion);
  HALVO_LOG_INFO("Patch version: '{}', installed version: '{}', available version: '{}'", version, installed,
                 available);
  if (available.empty()) return true;
  return version == installed;
}

// runningAsSystem may be empty; RunList then fails before contacting winget. Only the masked form
// of the proxy URL is logged.
WingetPatcherAdaptor::WingetPatcherAdaptor(std::shared_ptr<IRuler> rules, std::shared_ptr<IWingetSdk> sdk,
                                           const std::optional<ProxyConfig>& proxy, AccountProbe runningAsSystem)
    : rules_(std::move(rules)), sdk_(std::move(sdk)), runningAsSystem_(std::move(runningAsSystem)) {
  HALVO_LOG_INFO("The [{}] patcher was constructed", patch_types::LibraryName(kLibraryWinget));
  HALVO_LOG_INFO("winget_cli version: {}", kWingetCliVersion);
  if (proxy) {
    proxyUrl_ = BuildProxyUrl(*proxy);
    HALVO_LOG_INFO("Proxy configuration provided: {}", string_utils::MaskUrl(proxyUrl_));
  }
}

// With no proxy, the request carries an empty URL, which the log line above calls "resetting to
// none". A proxy set earlier is therefore cleared as well.
void WingetPatcherAdaptor::ConfigureProxy() {
  if (proxyConfigured_) return;
  HALVO_LOG_DEBUG("Configuring winget default proxy settings: {}",
                  proxyUrl_.empty() ? std::string("resetting to none") : string_utils::MaskUrl(proxyUrl_));
  const auto answer = Invoke(requests::BuildSettingsRequest(proxyUrl_));
  if (answer.code != 0) {
    HALVO_LOG_WARN("Failed to configure winget default proxy settings. Error: {}, {}", answer.message,
                   answer.code);
    return;
  }
  proxyConfigured_ = true;
}

// Code 1 is returned when the account probe is absent or cannot tell. proxy settings, list request
// and log copy follow in that order.
WingetPatcherAdaptor::ListOutcome WingetPatcherAdaptor::RunList(const std::set<std::string>& ids) {
  const auto asSystem = runningAsSystem_ ? runningAsSystem_() : std::nullopt;
  if (!asSystem) {
    HALVO_LOG_ERROR("{}", kAccountUnknownMessage);
    return {1, std::string(kAccountUnknownMessage), {}};
  }
  HALVO_LOG_INFO("Running as {}", *asSystem ? "SYSTEM" : "user");
  ConfigureProxy();
  const auto answer = Invoke(requests::BuildListRequest(ids, *asSystem));
  // Declared after Invoke, so winget's log is copied on every later return path.
  const CopyLogOnExit copyLog{this, answer.logPath};

  if (answer.code != 0) return {answer.code, answer.message, {}};
  const auto value = json::parse(answer.response);
  if (responses::IsUnusable(value)) return {1, std::string(kListUnreadableMessage), {}};
  return {0, {}, responses::ParseProducts(value)};
}

ListResult WingetPatcherAdaptor::List() {
  HALVO_LOG_INFO("List patches");
  ListResult result;
  if (AgentGone()) {
    result.code = 1;
    result.message = kAbortedMessage;
    return result;
  }
  // An empty id set asks winget for every product.
  auto outcome = RunList({});
  if (outcome.code != 0) {
    result.code = outcome.code;
    result.message = std::move(outcome.message);
    return result;
  }
  HALVO_LOG_INFO("found '{}' products", outcome.products.RecordCount());
  for (const auto& [id, records] : outcome.products.ById()) {
    // Only the first record of each id decides its code.
    result.payload.emplace(id, records.front().availableVersion.empty() ? kListUpToDate : kListOutdated);
  }
  return result;
}

ScanResult WingetPatcherAdaptor::Scan(const PolicyPatchMap& patches) {
  HALVO_LOG_INFO("Scan for '{}' patches", patches.size());
  ScanResult result;
  if (AgentGone()) {
    result.code = 1;
    result.message = kAbortedMessage;
    return result;
  }
  // No patches means success without calling winget. The set removes duplicate library ids.
  if (patches.empty()) return result;
  std::set<std::string> ids;
  for (const auto& [key, patch] : patches) ids.insert(patch.libraryPatchId);
  auto outcome = RunList(ids);
  if (outcome.code != 0) {
    result.code = outcome.code;
    result.message = std::move(outcome.message);
    return result;
  }
  HALVO_LOG_INFO("found '{}' products", outcome.products.RecordCount());
  return BuildScanResults(patches, outcome.products);
}

// The default state is NotApplicable and holds when records exist but none has a compatible
// architecture. Each compatible record overwrites the state, so the last one decides. foundVersion
// is set by any up-to-date record and is never cleared.
ScanResult WingetPatcherAdaptor::BuildScanResults(const PolicyPatchMap& patches, const ProductTable& products) const {
  ScanResult result;
  result.payload.reserve(patches.size());
  for (const auto& [key, patch] : patches) {
    const auto& id = patch.libraryPatchId;
    const auto& version = patch.availableVersion;
    int state = static_cast<int>(PatchState::NotApplicable);
    std::string foundVersion;
    const auto& records = products.Find(id);
    if (records.empty()) {
      HALVO_LOG_INFO("Product '{}' is not installed. Patch available: '{}'. Arch: '{}'", id, version,
                     patch_types::ArchitectureName(patch.architecture));
      state = rules_->Apply(patch, kProductMissing, static_cast<int>(PatchState::NotPatched));
    }
    for (const auto& record : records) {
      if (!ArchitecturesCompatible(record.architecture, patch.architecture)) continue;
      HALVO_LOG_INFO("Product '{}' with arch '{}' is installed", id, patch_types::ArchitectureName(record.architecture));
      if (IsUpToDate(version, record)) {
        state = rules_->Apply(patch, kProductInstalled, static_cast<int>(PatchState::Patched));
        foundVersion = record.installedVersion;
      } else {
        HALVO_LOG_INFO("Patch available: '{}'", version);
        state = rules_->Apply(patch, kProductInstalled, static_cast<int>(PatchState::NotPatched));
      }
    }
    // The version reported is the installed version of an up-to-date record, else the patch's
    // available version. try_emplace keeps the first entry for a repeated key.
    result.payload.try_emplace(key, state, kLibraryWinget, patch, nullptr,
                               foundVersion.empty() ? patch.availableVersion : foundVersion, patch.releaseDate);
  }
  return result;
}

// An exception stops the remaining entries but keeps the payload entries already added. A
// reboot-pending code counts as Installed.
ApplyResult WingetPatcherAdaptor::Apply(const std::vector<PatchReportEntry>& entries) {
  ApplyResult result;
  try {
    for (const auto& entry : entries) {
      if (AgentGone()) {
        result.code = 1;
        result.message = kAbortedMessage;
        return result;
      }
      const Patch patch = entry.patch;
      auto [code, message] = InstallOne(patch);
      const bool rebootPending = IsRebootPending(code);
      const int state = (rebootPending || code == 0) ? kStatusInstalled : kStatusFailed;
      result.payload.try_emplace(patch.id, PatchError(code, std::move(message)), state, kLibraryWinget, patch,
                                 rebootPending, entry.providerData, entry.installDate, patch.releaseDate);
    }
  } catch (const std::exception& e) {
    result.code = 1;
    result.message = e.what();
  }
  return result;
}

// A nonzero winget code is returned with its message. An unusable response is only logged and
// still reported as success (0).
std::pair<std::int32_t, std::string> WingetPatcherAdaptor::InstallOne(const Patch& patch) {
  ConfigureProxy();
  const auto answer = Invoke(requests::BuildInstallRequest(patch));
  const CopyLogOnExit copyLog{this, answer.logPath};

  if (answer.code != 0) {
    HALVO_LOG_ERROR("Failed to install [{}]. Error: {}, {}", patch.productId, answer.message, answer.code);
    return {answer.code, answer.message};
  }
  if (responses::IsUnusable(json::parse(answer.response))) {
    HALVO_LOG_ERROR("Failed to parse [{}] install response", patch.productId);
  }
  return {0, {}};
}

// Unlike the other operations, this sends its request without first checking agentAlive. It checks
// between products, and a product that cannot be read is logged and skipped.
UpgradeResult WingetPatcherAdaptor::Upgrade(bool includeUnknown) {
  UpgradeResult result;
  ConfigureProxy();
  const auto answer = Invoke(requests::BuildUpgradeRequest(includeUnknown));
  if (answer.code != 0) {
    result.code = answer.code;
    result.message = answer.message;
    return result;
  }
  const auto value = json::parse(answer.response);
  if (responses::IsUnusable(value)) {
    result.code = 1;
    result.message = kUpgradeUnreadableMessage;
    return result;
  }
  for (const auto& product : value.at("products")) {
    if (AgentGone()) {
      result.code = 1;
      result.message = kAbortedMessage;
      return result;
    }
    try {
      const auto id = product.at("id").get<std::string>();
      auto [code, message] = responses::ReadProductError(product);
      const int status = (IsRebootPending(code) || code == 0) ? kStatusInstalled : kStatusFailed;
      HALVO_LOG_INFO("Upgrade product: '{}', status: '{}'", id, patch_types::ApprovalStatusName(status));
      result.payload.try_emplace(id, code, std::move(message), status);
    } catch (const std::exception& e) {
      HALVO_LOG_ERROR("Failed to parse product. Error: [{}]", e.what());
    }
  }
  return result;
}

// Every request, including the proxy settings, goes out with credential masking on.
WingetResponse WingetPatcherAdaptor::Invoke(const std::string& request) {
  return sdk_->Invoke(request, kMaskCredentials);
}

// An empty wide path covers an empty logPath. A failure to open is logged as an error; any other
// read failure is logged as a warning with its description.
void WingetPatcherAdaptor::CopyWingetLog(const std::string& logPath) const {
  const auto widePath = string_utils::Utf8ToWide(logPath);
  if (widePath.empty()) {
    HALVO_LOG_ERROR("Received empty winget log filepath. Winget logs won't be available.");
    return;
  }
  const auto path = string_utils::WideToUtf8(widePath);
  const auto log = fileutils::TryReadRegularFile(path, kMaxWingetLogBytes);
  if (!log && log.error().kind == fileutils::FileReadFailure::Kind::kOpen) {
    HALVO_LOG_ERROR("Failed to open winget log. Winget logs won't be available.");
    return;
  }
  if (!log) {
    HALVO_LOG_WARN("Winget log <{}> is not copied, {}. Winget logs won't be available.", path,
                   fileutils::DescribeFailure(log.error()));
    return;
  }
  HALVO_LOG_INFO("===> Start winget logs:");
  // Line by line as written; a line longer than one record holds goes in several.
  std::string_view rest = *log;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    HALVO_LOG_IN_PIECES(info, "", line, "");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  HALVO_LOG_INFO("<=== End winget logs");
}

}  // namespace halvo::winget

namespace halvo::winget_patcher_adaptor {

// Takes the SDK and account probe from the caller, so both can be replaced.
std::unique_ptr<IPatcher> NewWingetPatcherAdaptor(std::shared_ptr<IRuler> rules, std::shared_ptr<IWingetSdk> sdk,
                                                  const std::optional<ProxyConfig>& proxy,
                                                  winget::AccountProbe runningAsSystem) {
  return std::make_unique<winget::WingetPatcherAdaptor>(std::move(rules), std::move(sdk), proxy,
                                                        std::move(runningAsSystem));
}

// The SDK is loaded from libraryPath, and the account probe asks system_info_getter whether this
// runs as the local system account.
std::unique_ptr<IPatcher> MakeWingetPatcherAdaptor(std::shared_ptr<IRuler> rules,
                                                   const std::optional<ProxyConfig>& proxy,
                                                   const std::filesystem::path& libraryPath) {
  std::shared_ptr<IWingetSdk> sdk = winget_sdk::MakeWingetSdk(libraryPath);
  return NewWingetPatcherAdaptor(std::move(rules), std::move(sdk), proxy,
                                 [] { return system_info_getter::IsRunningAsLocalSystem(); });
}

}  // namespace halvo::winget_patcher_adaptor
