#pragma once
// The cookie service of a run without a patching-service endpoint: no cookies, nothing sent.
#include "services/cookie/cookie_service_interface.h"

namespace halvo {

class DisabledCookieService : public ICookieService {
 public:
  std::optional<std::string> GetCookie(std::int64_t, int, std::int64_t) override { return std::nullopt; }
  void RecordFailure(const CookieFailureRecord&) override {}
  std::optional<CookieUsageReply> ReportUsage(std::int64_t) override { return std::nullopt; }
};

}  // namespace halvo
