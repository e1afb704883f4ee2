#pragma once
// The download-cookie service as its users see it: engines record failed downloads and ask
// for a cookie for the hosted copy; the patch manager flushes the usage report.
#include <cstdint>
#include <optional>
#include <string>

#include "infrastructure/transport/transport_client.h"

namespace halvo {

class ICookieService {
 public:
  virtual ~ICookieService() = default;
  // The opened cookie text; empty when none could be obtained.
  virtual std::optional<std::string> GetCookie(std::int64_t timeoutSecs, int maxAttempts,
                                               std::int64_t preExpireOffsetSecs) = 0;
  // Keeps the failure for the next usage report.
  virtual void RecordFailure(const CookieFailureRecord& failure) = 0;
  // Sends the usage of this run when a failure was recorded; empty when nothing was sent
  // or the service did not confirm it.
  virtual std::optional<CookieUsageReply> ReportUsage(std::int64_t timeoutSecs) = 0;
};

}  // namespace halvo
