/*
 * Keeps a process-wide, mutex-guarded list of cache listeners and downloads a file by asking each
 * listener in turn. SetListener and AddListener edit the list. DownloadFromListeners copies it
 * under the lock, turns away inputs that would break a header line, then calls TryListener for
 * each listener until one succeeds. TryListener fetches into "<destination>.tmp", checks the
 * SHA-256 digest and renames the temporary file onto the destination. When every listener fails,
 * the caller gets the last listener's result.
 */
#include "common/downloaders/cachenode/download_session.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <boost/algorithm/string/predicate.hpp>

#include "common/downloaders/cachenode/library_log.h"
#include "common/downloaders/cachenode/listener_session.h"
#include "common/downloaders/cachenode/status.h"

namespace cachenode {
namespace {

// Log modes for DownloadResult::SetStatus, matching the 0, 1 and 2 its declaration describes.
constexpr int kLogNone = 0;
constexpr int kLogWarning = 1;
constexpr int kLogError = 2;

// Function-local statics are built on first use, so the registry and its mutex exist before any
// caller touches them, whatever the order of static initialisation.
std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<CacheListener>& Registry() {
  static std::vector<CacheListener> listeners;
  return listeners;
}

// Compares case-insensitively, so "AB12" matches "ab12". An empty computed digest always counts as
// differing when one was expected.
int CheckSha256(ListenerSession& session, const std::string& expected) {
  if (expected.empty()) return kShaNotExpected;
  const std::string& computed = session.Sha256Hex();
  if (!computed.empty() && boost::iequals(computed, expected)) {
    CACHENODE_LOG_INFO("SHA: Ok");
    return kShaMatched;
  }
  CACHENODE_LOG_ERROR("{}, expected: '{}', got: '{}'", StatusText(kStatusIncorrectSha256), expected, computed);
  return kShaDiffered;
}

// keepDifferingFile: a delivered file whose digest differs is put in place (for the last
// listener, whose answer is the caller's) instead of being discarded.
DownloadResult TryListener(const CacheListener& listener, const std::string& url, const std::string& expectedSha256,
                           const std::string& destination, const RequestOptions& options, const std::string& cookie,
                           bool keepDifferingFile) {
  ListenerSession session(listener.host, listener.port, true);
  session.SetPin(listener.pin);
  session.SetMaxUploadBandwidth(listener.maxUploadBandwidth);
  session.SetCookie(cookie);

  // For the destination "a.msi" the attempt writes "a.msi.tmp", and the destination is touched
  // only by the rename.
  const std::string accumulating = destination + ".tmp";
  // The digest covers only what this attempt appends, so the file must start empty; one
  // left behind by an interrupted run is removed first.
  RemoveQuietly(accumulating);
  // Runs on every return; after a successful rename there is no temporary file left to remove.
  Finally removeAccumulating([&accumulating] { RemoveQuietly(accumulating); });

  DownloadResult result;
  // A failed fetch keeps the session's code and message, and the digest is marked unchecked.
  if (!session.Fetch(url, accumulating, expectedSha256, options)) {
    result.message = session.ResponseMessage();
    result.code = session.ResponseCode();
    result.shaValidation = kShaNotChecked;
    result.success = false;
    return result;
  }

  result.code = session.ResponseCode();
  result.shaValidation = CheckSha256(session, expectedSha256);
  if (result.shaValidation == kShaDiffered) {
    // A file with another digest counts as a failed listener; the next one is asked.
    result.message = StatusText(options.forceUpdateIfSha ? kStatusShaStillDifferent : kStatusIncorrectSha256);
    result.success = false;
    if (keepDifferingFile) {
      std::error_code error;
      std::filesystem::rename(accumulating, destination, error);
      // If the differing file cannot be moved, the result becomes a file-creation error with the
      // digest unchecked, so the caller does not take a differing file to stand at the
      // destination.
      if (error) {
        CACHENODE_LOG_ERROR("Cannot move '{}' to '{}': {}", accumulating, destination, error.message());
        result.shaValidation = kShaNotChecked;
        result.SetStatus(kStatusErrorCreatingFile, kLogNone);
      }
    }
    return result;
  }
  // The session's message is set first; a failed rename below replaces both code and message.
  result.message = session.ResponseMessage();
  std::error_code error;
  std::filesystem::rename(accumulating, destination, error);
  if (error) {
    result.SetStatus(kStatusErrorCreatingFile, kLogNone);
    CACHENODE_LOG_ERROR("Cannot move '{}' to '{}': {}", accumulating, destination, error.message());
    result.success = false;
    return result;
  }
  result.success = true;
  return result;
}

}  // namespace

// Any log mode other than 1 or 2 logs nothing.
void DownloadResult::SetStatus(int statusCode, int logMode) {
  code = statusCode;
  message = StatusText(statusCode);
  if (logMode == kLogWarning) {
    CACHENODE_LOG_WARN("{}", message);
  } else if (logMode == kLogError) {
    CACHENODE_LOG_ERROR("{}", message);
  }
}

void SetListener(const std::string& host, std::uint16_t port, const std::string& pin, std::int64_t maxUploadBandwidth) {
  std::lock_guard lock(RegistryMutex());
  Registry().clear();
  Registry().push_back(CacheListener{host, port, pin, maxUploadBandwidth});
}

// Nothing filters duplicates: a listener added twice is tried twice.
void AddListener(const std::string& host, std::uint16_t port, const std::string& pin, std::int64_t maxUploadBandwidth) {
  std::lock_guard lock(RegistryMutex());
  Registry().push_back(CacheListener{host, port, pin, maxUploadBandwidth});
}

// The copy is returned, so callers walk it without holding the lock.
std::vector<CacheListener> Listeners() {
  std::lock_guard lock(RegistryMutex());
  return Registry();
}

DownloadResult DownloadFromListeners(const std::string& url, const std::string& expectedSha256,
                                     const std::string& destination, bool forceUpdate, bool forceUpdateIfSha,
                                     bool updateIfFiletimeChange, const std::string& cookie) {
  DownloadResult result;
  std::vector<CacheListener> listeners;
  {
    std::lock_guard lock(RegistryMutex());
    // With no listeners at all, nothing is fetched and the warning is logged.
    if (Registry().empty()) {
      result.SetStatus(kStatusNoAddresses, kLogWarning);
      return result;
    }
    result.SetStatus(kStatusNoValidListener, kLogNone);
    // Working on a copy means a concurrent SetListener or AddListener cannot change the list this
    // download walks.
    listeners = Registry();
  }
  // Such text would end its header line early and smuggle in lines of its own.
  if (BreaksHeaderLine(url) || BreaksHeaderLine(expectedSha256) || BreaksHeaderLine(cookie)) {
    result.SetStatus(kStatusBadUrl, kLogError);
    return result;
  }

  const RequestOptions options{forceUpdate, forceUpdateIfSha, updateIfFiletimeChange};
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    const auto& listener = listeners[i];
    CACHENODE_LOG_INFO("Trying cacheListener at '{}:{}'", listener.host, listener.port);
    // Only the last listener keeps a differing file: with three listeners, only i == 2 passes
    // true.
    result = TryListener(listener, url, expectedSha256, destination, options, cookie, i + 1 == listeners.size());
    if (result.success) return result;
    CACHENODE_LOG_WARN("Skipping CacheListener at {}:{}. Code {} Message {}", listener.host, listener.port,
                       result.code, result.message);
  }
  // Every listener failed, and this is the last listener's result with its own code and message.
  return result;
}

}  // namespace cachenode
