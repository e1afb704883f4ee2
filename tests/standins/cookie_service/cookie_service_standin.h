#pragma once
// A patching.CookieService server of ours for tests: synchronous gRPC on 127.0.0.1 with a
// port chosen at start, answering each call from a script and recording what it was sent.
// Stops when destroyed.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/transport/transport_client.h"

namespace halvo::standins {

// How the server answers one call.
struct CookieAnswer {
  enum class Kind { Reply, Status, Silence };
  Kind kind = Kind::Reply;
  // Kind::Reply: the response message (ttl and cookie only matter for cookie requests).
  bool success = true;
  std::uint64_t ttlSeconds = 0;
  std::string cookieValue;
  std::string errorMessage;
  // Kind::Status: a gRPC status code (not OK) and its message.
  int statusCode = 0;
  std::string statusMessage;

  // A cookie encrypted under the key the way the service does it.
  static CookieAnswer Cookie(std::string_view plainCookie, std::uint64_t ttlSeconds, std::string_view key);
  // A cookie value sent exactly as given (empty, bad Base64, too short...).
  static CookieAnswer RawCookie(std::string cookieValue, std::uint64_t ttlSeconds);
  // A reply whose success is false.
  static CookieAnswer Refused(std::string errorMessage);
  // For a usage report: success true.
  static CookieAnswer Accepted();
  static CookieAnswer Failure(int statusCode, std::string message);
  // No answer until the caller has given up at its deadline (at most kMaxSilence).
  static CookieAnswer Silence();
};

// Silence never holds a call longer than this, whatever its deadline.
inline constexpr std::chrono::seconds kMaxSilence{20};

struct RecordedCall {
  std::string method;  // "/patching.CookieService/RequestCookie" or ".../ReportCookieUsage"
  std::multimap<std::string, std::string> metadata;  // the caller's own metadata, keys lower case
  std::chrono::system_clock::time_point receivedAt;
  std::chrono::system_clock::time_point deadline;  // as the caller set it
  std::string requestBytes;  // the request message, serialised again
  CookieUsage usage;         // the usage report (empty for a cookie request)

  std::string Metadata(const std::string& key) const;
  std::chrono::milliseconds DeadlineAfterReceipt() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - receivedAt);
  }
};

// The Base64 blob of the cookie under the key: salt, IV and AES-256-CTR ciphertext with a
// PBKDF2-derived key. The salt and IV are fixed, so the same input gives the same blob.
std::string EncryptCookie(std::string_view plainCookie, std::string_view key);

class CookieServiceStandin {
 public:
  CookieServiceStandin();  // listening when constructed
  ~CookieServiceStandin();
  CookieServiceStandin(const CookieServiceStandin&) = delete;
  CookieServiceStandin& operator=(const CookieServiceStandin&) = delete;

  int Port() const;
  std::string Endpoint() const;  // "127.0.0.1:<port>"

  // Answers to the next calls of each method, in order; once used up, the default answers
  // (cookie request: Refused("no cookie scripted"); usage report: Accepted()).
  void ScriptCookies(std::vector<CookieAnswer> answers);
  void ScriptUsageReports(std::vector<CookieAnswer> answers);
  void SetDefaultCookieAnswer(CookieAnswer answer);
  void SetDefaultUsageAnswer(CookieAnswer answer);

  std::vector<RecordedCall> Calls() const;
  std::vector<RecordedCall> CallsOf(std::string_view method) const;

  static constexpr std::string_view kRequestCookie = "/patching.CookieService/RequestCookie";
  static constexpr std::string_view kReportCookieUsage = "/patching.CookieService/ReportCookieUsage";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::standins
