#pragma once
// Stand-ins for services that are not built yet: the four patch engines, the direct download client, the cache-node client, and the cookie service with
// its transport for a patching-service endpoint. Each says what is missing when it is made
// and fails every operation with that text, so a run ends in an orderly report.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patchers/patcher.h"
#include "patchers/shared/office365/office365_patcher_interface.h"
#include "services/cookie/cookie_service_interface.h"

namespace halvo::placeholders {

// The result code of every operation of a service that is not built yet.
inline constexpr std::int32_t kNotBuiltCode = 1;

// "<what> is not built yet"
std::string NotBuiltMessage(std::string_view what);

inline constexpr std::string_view kCatalogEngine = "The catalog engine";
inline constexpr std::string_view kWingetEngine = "The winget engine";
inline constexpr std::string_view kKeltoWpmEngine = "The KeltoWPM engine";
inline constexpr std::string_view kDirectDownloadClient = "The direct download client";
inline constexpr std::string_view kCacheNodeClient = "The cache-node HTTP client";
inline constexpr std::string_view kCookieService = "The cookie service";
inline constexpr std::string_view kTransportClient = "The patching-service transport client";

// A service with no operations of its own yet, held where the real one will be.
class NotBuiltService {
 public:
  explicit NotBuiltService(std::string_view what);
  const std::string& What() const { return what_; }

 private:
  std::string what_;
};

class PlaceholderPatcher : public IPatcher {
 public:
  explicit PlaceholderPatcher(std::string_view what);
  ListResult List() override;
  ScanResult Scan(const PolicyPatchMap& patches) override;
  ApplyResult Apply(const std::vector<PatchReportEntry>& entries) override;
  UpgradeResult Upgrade(bool updateIfCurrentVersionUnknown) override;
  DownloadResult Download(const std::vector<PatchReportEntry>& entries) override;
  const std::string& What() const { return what_; }

 private:
  std::string what_;
};

class PlaceholderCacheNodeHttpClient : public NotBuiltService {
 public:
  explicit PlaceholderCacheNodeHttpClient(std::string cacheNodeList);
  // Logs what is missing; no node can be used.
  std::vector<std::string> GetCacheNodes() const;
  // The client as the engines take it; there is none until the real client exists.
  std::shared_ptr<IHttpClient> AsHttpClient() const { return nullptr; }

 private:
  std::string cacheNodeList_;
};

class PlaceholderTransportClient : public NotBuiltService {
 public:
  PlaceholderTransportClient(std::string endpoint, std::string authId, std::string authSignature);
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& AuthId() const { return authId_; }
  const std::string& AuthSignature() const { return authSignature_; }

 private:
  std::string endpoint_;
  std::string authId_;
  std::string authSignature_;
};

class PlaceholderCookieService : public ICookieService {
 public:
  PlaceholderCookieService(std::string executionId, std::shared_ptr<PlaceholderTransportClient> transport,
                           std::string cookieKey);
  std::optional<std::string> GetCookie(std::int64_t timeoutSecs, int maxAttempts,
                                       std::int64_t preExpireOffsetSecs) override;
  void RecordFailure(const CookieFailureRecord& failure) override;
  std::optional<CookieUsageReply> ReportUsage(std::int64_t timeoutSecs) override;
  const std::string& ExecutionId() const { return executionId_; }
  const std::shared_ptr<PlaceholderTransportClient>& Transport() const { return transport_; }

 private:
  std::string executionId_;
  std::shared_ptr<PlaceholderTransportClient> transport_;
  std::string cookieKey_;
};

// Factories in the shape the real services will have.
std::unique_ptr<IPatcher> MakeCatalogPatcher(std::shared_ptr<NotBuiltService> directDownloadClient,
                                             std::shared_ptr<ICookieService> cookieService,
                                             std::shared_ptr<IOffice365Patcher> office365Patcher);
std::unique_ptr<IPatcher> MakeWingetPatcher();
std::unique_ptr<IPatcher> MakeKeltoWpmPatcher();
std::unique_ptr<NotBuiltService> MakeDirectDownloadClient();
std::unique_ptr<PlaceholderCacheNodeHttpClient> MakeCacheNodeHttpClient(std::string cacheNodeList);
std::unique_ptr<PlaceholderTransportClient> MakeTransportClient(std::string endpoint, std::string authId,
                                                                std::string authSignature);
std::unique_ptr<ICookieService> MakeCookieService(std::string executionId,
                                                  std::shared_ptr<PlaceholderTransportClient> transport,
                                                  std::string cookieKey);

}  // namespace halvo::placeholders
