/*
 * Fetches an encrypted cookie through the transport client, decrypts it with the cookie key, and
 * caches the plain text for its time to live; it also collects failure records that ReportUsage
 * sends in one batch. GetCookie and ReportUsage share the usage record and the unanswered flags: a
 * cookie request that runs past its deadline stops further cookie requests, and a report that does
 * stops both. Times come from the injected steady clock in nanoseconds.
 */
#include "services/cookie/cookie_service.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <utf8.h>

#include "common/logger/logger.h"
#include "common/utility/crypto.h"

namespace halvo {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMillisPerSecond = 1000;
constexpr std::int64_t kMaxTimePoint = std::numeric_limits<std::int64_t>::max();

}  // namespace

namespace cookie_service {

bool IsCookieText(std::string_view text) {
  // The text must be valid UTF-8 with no control byte: nothing below 0x20 (tab and newline
  // included) and no DEL.
  if (!utf8::is_valid(text.begin(), text.end())) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::unique_ptr<ICookieService> MakeCookieService(const std::string& executionId,
                                                  std::shared_ptr<ITransportClient> transport,
                                                  const std::string& cookieKey) {
  return std::make_unique<CookieService>(executionId, std::move(transport), cookieKey);
}

}  // namespace cookie_service

using namespace cookie_service;

CookieService::CookieService(const std::string& executionId, std::shared_ptr<ITransportClient> transport,
                             const std::string& cookieKey, std::unique_ptr<SteadyClock> clock)
    : transport_(std::move(transport)), clock_(std::move(clock)), cookieKey_(cookieKey) {
  usage_.execution_id = executionId;
}

std::optional<std::string> CookieService::GetCookie(std::int64_t timeoutSecs, int maxAttempts,
                                                    std::int64_t preExpireOffsetSecs) {
  // Counted even when the cache answers.
  ++usage_.total_cookie_requests;
  if (cachedCookie_) {
    const auto& cached = *cachedCookie_;
    // elapsed is only logged, in whole seconds clamped at 0.
    const auto elapsed = std::max<std::int64_t>(0, (clock_->Now() - cached.fetched_at) / kNanosPerSecond);
    // The cookie expires preExpireOffsetSecs early: a ttl of 300 with an offset of 30 is served
    // for 270 seconds after the request, and an offset above the ttl makes validFor 0, so the
    // cookie is expired at once.
    const auto validFor = std::max<std::int64_t>(0, cached.ttl - preExpireOffsetSecs);
    // A time to live too long for the clock's range never runs out (instead of wrapping).
    const auto deadline = validFor > (kMaxTimePoint - cached.fetched_at) / kNanosPerSecond
                              ? kMaxTimePoint
                              : cached.fetched_at + validFor * kNanosPerSecond;
    if (clock_->Now() < deadline) {
      HALVO_LOG_INFO(kUsingCachedCookie, cached.ttl, elapsed);
      return cached.value;
    }
    HALVO_LOG_INFO(kCachedCookieExpired, cached.ttl, elapsed, preExpireOffsetSecs);
  }

  if (serviceUnanswered_) {
    // Each request would block the run for its whole time-out again.
    HALVO_LOG_ERROR(kSkippingRequestUnanswered);
    return std::nullopt;
  }
  HALVO_LOG_INFO(kRequestingNewCookie, timeoutSecs, maxAttempts);
  const auto requestedAt = clock_->Now();
  std::optional<CookieReply> reply;
  // Each attempt waits up to timeoutSecs; a transport error other than a deadline is retried at
  // once, a reply with success false is retried, and a deadline ends all attempts.
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    auto answer = transport_->RequestCookie(timeoutSecs * kMillisPerSecond);
    reply.reset();
    if (!answer) {
      HALVO_LOG_ERROR(kAttemptTransportError, attempt);
      if (answer.error() == TransportError::DeadlineExceeded) {
        serviceUnanswered_ = true;
        break;
      }
      continue;
    }
    reply = std::move(*answer);
    if (reply->success) break;
    HALVO_LOG_ERROR(kAttemptFailed, attempt, reply->error_message);
  }
  if (!reply || !reply->success) {
    HALVO_LOG_ERROR(kAllAttemptsFailed);
    return std::nullopt;
  }
  if (reply->cookie_value.empty()) {
    HALVO_LOG_ERROR(kEmptyCookie);
    return std::nullopt;
  }
  auto plain = DecryptCookie(reply->cookie_value);
  if (plain.empty()) {
    HALVO_LOG_ERROR(kDecryptFailed);
    return std::nullopt;
  }
  // A ttl_seconds above the int64 range is clamped, so the cast cannot turn it negative.
  const auto ttl = std::min<std::uint64_t>(reply->ttl_seconds, std::numeric_limits<std::int64_t>::max());
  // The cached time is when the first attempt began, not when the reply came, so retries and
  // waiting shorten the cookie's cached life.
  cachedCookie_ = CachedCookie{static_cast<std::int64_t>(ttl), plain, requestedAt};
  HALVO_LOG_INFO(kCookieCached, cachedCookie_->ttl);
  return plain;
}

std::string CookieService::DecryptCookie(const std::string& cookieValue) const {
  std::string plain;
  try {
    // An exception from decryption is logged and turned into an empty result, which GetCookie
    // treats as a failure.
    plain = crypto::DecryptBase64Ciphertext(cookieValue, cookieKey_);
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR(kDecryptionException, e.what());
    return {};
  }
  // The cipher has no integrity check: a cookie under another key opens to random bytes.
  if (!plain.empty() && !IsCookieText(plain)) {
    HALVO_LOG_ERROR(kNotText);
    return {};
  }
  return plain;
}

// Records pile up until a successful report clears them.
void CookieService::RecordFailure(const CookieFailureRecord& failure) { usage_.failures.push_back(failure); }

std::optional<CookieUsageReply> CookieService::ReportUsage(std::int64_t timeoutSecs) {
  // With no failures nothing is sent, even if cookies were requested, and total_cookie_requests
  // keeps counting into the next report.
  if (usage_.failures.empty()) {
    // Info, not debug: the program never writes debug lines, and this is the only trace
    // that the flush took place.
    HALVO_LOG_INFO(kSkippingReport);
    return std::nullopt;
  }
  if (reportUnanswered_) {
    HALVO_LOG_ERROR(kSkippingReportUnanswered);
    return std::nullopt;
  }
  auto reply = transport_->ReportCookieUsage(usage_, timeoutSecs * kMillisPerSecond);
  // Only a successful reply resets the counters; a reply with success false keeps them and does
  // not mark anything unanswered.
  if (reply && reply->success) {
    usage_.total_cookie_requests = 0;
    usage_.failures.clear();
    return *reply;
  }
  if (!reply && reply.error() == TransportError::DeadlineExceeded) {
    // A report deadline also stops further cookie requests in GetCookie.
    serviceUnanswered_ = true;
    reportUnanswered_ = true;
  }
  // Kept: the next report sends these records again with what is added meanwhile.
  HALVO_LOG_ERROR(kReportFailed);
  return std::nullopt;
}

}  // namespace halvo
