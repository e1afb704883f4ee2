#pragma once
// The client side of the cache-node protocol: a process-wide list of cache listeners and a
// download that tries them in list order until one delivers the file.
#include <cstdint>
#include <string>
#include <vector>

namespace cachenode {

struct CacheListener {
  std::string host;
  std::uint16_t port = 0;
  std::string pin;                     // "sha256//<key>" or empty
  std::int64_t maxUploadBandwidth = 0;  // bytes per second, 0: none
};

// sha validation values
inline constexpr int kShaMatched = 0;
inline constexpr int kShaDiffered = 1;
inline constexpr int kShaNotExpected = 2;
inline constexpr int kShaNotChecked = 3;

struct DownloadResult {
  std::string message;
  std::int32_t code = 0;
  std::int32_t shaValidation = kShaNotChecked;
  bool success = false;

  // Sets code and its text; logs the text as a warning (log mode 1), an error (2) or not.
  void SetStatus(int statusCode, int logMode);
};

// Replaces the whole listener list by this one listener.
void SetListener(const std::string& host, std::uint16_t port, const std::string& pin, std::int64_t maxUploadBandwidth);
// Appends one listener behind the others.
void AddListener(const std::string& host, std::uint16_t port, const std::string& pin, std::int64_t maxUploadBandwidth);
// A copy of the list, in trying order.
std::vector<CacheListener> Listeners();

// Fetches url through the listeners, in order, into destination. success is true only when
// a listener delivered the file, its digest matched (or none was expected) and it stands
// at destination; a listener that fails in any way hands over to the next one. When the last
// listener delivered a file whose digest differs, that file stands at destination and the
// result says so (shaValidation kShaDiffered), for the caller to judge and remove.
DownloadResult DownloadFromListeners(const std::string& url, const std::string& expectedSha256,
                                     const std::string& destination, bool forceUpdate, bool forceUpdateIfSha,
                                     bool updateIfFiletimeChange, const std::string& cookie);

}  // namespace cachenode
