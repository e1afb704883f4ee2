#pragma once
// libcurl settings that the direct client and the cache-node client share, kept in one place
// so the two transfers cannot drift apart.
#include <curl/curl.h>

namespace halvo::transfer_options {

// A transfer that stays below this rate for this long is given up, so a stalled or
// trickling server costs minutes, not the whole transfer time-out.
inline constexpr long kLowSpeedLimitBytesPerSec = 4096;
inline constexpr long kLowSpeedTimeSecs = 240;
// Redirects followed at most; a longer chain fails the download.
inline constexpr long kMaxRedirects = 10;
// System store added; revocation checked where the TLS library can, without failing when
// no revocation source answers.
inline constexpr long kSslOptions = CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT;

}  // namespace halvo::transfer_options
