#pragma once
// Download cookies from the patching service: requested through the transport, opened,
// kept until shortly before they expire; failed downloads are recorded and reported as the
// run's cookie usage. Main thread only; nothing is persisted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/transport/transport_client.h"
#include "services/cookie/cookie_service_interface.h"
#include "services/cookie/steady_clock.h"

namespace halvo {

struct CachedCookie {
  std::int64_t ttl = 0;  // seconds
  std::string value;     // the opened cookie
  std::int64_t fetched_at = 0;  // clock nanoseconds, taken before the first attempt
};

class CookieService : public ICookieService {
 public:
  CookieService(const std::string& executionId, std::shared_ptr<ITransportClient> transport,
                const std::string& cookieKey, std::unique_ptr<SteadyClock> clock = std::make_unique<SteadyClock>());

  std::optional<std::string> GetCookie(std::int64_t timeoutSecs, int maxAttempts,
                                       std::int64_t preExpireOffsetSecs) override;
  void RecordFailure(const CookieFailureRecord& failure) override;
  std::optional<CookieUsageReply> ReportUsage(std::int64_t timeoutSecs) override;

  // The opened cookie; empty on any failure, and for a cookie that does not open to text
  // (which is what a cookie encrypted under another key gives).
  std::string DecryptCookie(const std::string& cookieValue) const;

 private:
  std::shared_ptr<ITransportClient> transport_;
  std::unique_ptr<SteadyClock> clock_;
  std::optional<CachedCookie> cachedCookie_;
  CookieUsage usage_;
  std::string cookieKey_;
  // The service let a call of this run run into its deadline: later cookie requests are not
  // sent, and a usage report is sent only until one of its own times out.
  bool serviceUnanswered_ = false;
  bool reportUnanswered_ = false;
};

namespace cookie_service {

inline constexpr std::string_view kUsingCachedCookie = "Using cached cookie. ttl={}s, elapsed={}s";
inline constexpr std::string_view kCachedCookieExpired =
    "Cached cookie expired. ttl={}s, elapsed={}s, pre_expire_offset={}s";
inline constexpr std::string_view kRequestingNewCookie =
    "Requesting new cookie from server. Timeout={}s, max_attempts={}";
inline constexpr std::string_view kAttemptTransportError = "Attempt {} to fetch cookie failed: transport error";
inline constexpr std::string_view kAttemptFailed = "Attempt {} to fetch cookie failed: {}";
inline constexpr std::string_view kAllAttemptsFailed = "All attempts to fetch a new cookie failed.";
inline constexpr std::string_view kEmptyCookie = "Received empty cookie from server.";
inline constexpr std::string_view kDecryptFailed = "Failed to decrypt the received cookie.";
inline constexpr std::string_view kCookieCached = "Cookie cached. ttl={}s";
inline constexpr std::string_view kDecryptionException = "Exception during cookie decryption: {}";
inline constexpr std::string_view kNotText = "The received cookie does not open to text.";
inline constexpr std::string_view kSkippingReport = "Skipping cookie usage report: no failures recorded.";
inline constexpr std::string_view kReportFailed = "Failed to report cookie usage.";
inline constexpr std::string_view kSkippingRequestUnanswered =
    "Skipping cookie request: the patching service did not answer within its time-out earlier in this run.";
inline constexpr std::string_view kSkippingReportUnanswered =
    "Skipping cookie usage report: the patching service did not answer a usage report within its time-out earlier "
    "in this run.";

// Valid UTF-8 without control characters: what a cookie must be to go into a request header.
bool IsCookieText(std::string_view text);

std::unique_ptr<ICookieService> MakeCookieService(const std::string& executionId,
                                                  std::shared_ptr<ITransportClient> transport,
                                                  const std::string& cookieKey);

}  // namespace cookie_service
}  // namespace halvo
