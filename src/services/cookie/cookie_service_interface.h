#pragma once
// The download-cookie service as its users see it: engines record failed downloads and ask
// for a cookie for the hosted copy; the patch manager flushes the usage report.
#include <cstdint>
#include <optional>
#include <string>

namespace halvo {

// One download that failed and led to a cookie request.
struct CookieFailureRecord {
  std::int32_t http_status_code = 0;
  std::string patch_id;
  std::string failed_url;
  std::string error_message;
  std::string download_source;  // "DirectDownload" or "CacheNode"
};

// The patching service's answer to a usage report.
struct CookieUsageReply {
  bool success = false;
  std::string error_message;
};

class ICookieService {
 public:
  virtual ~ICookieService() = default;
  // The opened cookie text; empty when none could be obtained.
  virtual std::optional<std::string> GetCookie(std::int64_t timeoutSecs, int maxAttempts,
                                               std::int64_t preExpireOffsetSecs) = 0;
  virtual void RecordFailure(const CookieFailureRecord& failure) = 0;
  // Sends the usage of this run when a failure was recorded; empty when nothing was sent
  // or the service did not confirm it.
  virtual std::optional<CookieUsageReply> ReportUsage(std::int64_t timeoutSecs) = 0;
};

}  // namespace halvo
