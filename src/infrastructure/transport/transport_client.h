#pragma once
// The program's only channel to the maker's patching service: obtain a download cookie,
// and report how download cookies were used during the run. The records are plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utility/expected.h"

namespace halvo {

// The service's answer to a cookie request.
struct CookieReply {
  bool success = false;
  std::uint64_t ttl_seconds = 0;  // how long the cookie stays valid
  std::string cookie_value;       // the encrypted cookie as Base64 text
  std::string error_message;
};

// One download that failed and led to a cookie request.
struct CookieFailureRecord {
  std::int32_t http_status_code = 0;
  std::string patch_id;
  std::string failed_url;
  std::string error_message;
  std::string download_source;  // "DirectDownload" or "CacheNode"
};

// The cookie usage of one run.
struct CookieUsage {
  std::uint32_t total_cookie_requests = 0;
  std::string execution_id;
  std::vector<CookieFailureRecord> failures;  // in recording order
};

// The patching service's answer to a usage report.
struct CookieUsageReply {
  bool success = false;
  std::string error_message;
};

// Why a call brought no reply.
enum class TransportError {
  NoReply,           // refused, unreachable, rejected, or failed in any other way
  DeadlineExceeded,  // the service did not answer within the call's time-out
};

// The reply, or why none came.
template <typename Reply>
using TransportResult = tl::expected<Reply, TransportError>;

class ITransportClient {
 public:
  virtual ~ITransportClient() = default;
  // The error when no reply came (the failure is logged); a reply is returned whatever its
  // success flag says. Blocks until the reply or the deadline.
  virtual TransportResult<CookieReply> RequestCookie(std::int64_t timeoutMs) = 0;
  virtual TransportResult<CookieUsageReply> ReportCookieUsage(const CookieUsage& usage, std::int64_t timeoutMs) = 0;
};

}  // namespace halvo
