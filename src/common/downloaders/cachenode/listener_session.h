#pragma once
// One request of the cache-node protocol to one cache listener. The calling thread drives
// libcurl while the session's one-worker pool writes the received body, in arrival order,
// to a body file beside the destination and feeds the same bytes into the session's SHA-256
// digest; after a 200 answer with data the body is appended to the destination, so the
// digest covers exactly the bytes appended.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/downloaders/cachenode/thread_pool.h"
#include "common/downloaders/transfer_options.h"
#include "common/utility/sha256_validator.h"

namespace cachenode {

// The request options of the cache-node protocol.
struct RequestOptions {
  bool forceUpdate = false;
  bool forceUpdateIfSha = false;
  bool updateIfFiletimeChange = false;
};

// Process-wide transfer limits, read at every fetch. Nothing in the program changes them.
struct TransferLimits {
  std::int32_t lowSpeedLimit = halvo::transfer_options::kLowSpeedLimitBytesPerSec;  // bytes per second
  std::int32_t lowSpeedTime = halvo::transfer_options::kLowSpeedTimeSecs;            // seconds
  std::int32_t sendRateCap = 0;        // bytes per second, 0: none
  std::int32_t receiveRateCap = 0;     // bytes per second, 0: none
  std::int32_t connectTimeout = 260;   // seconds
  std::int32_t totalTimeout = 14400;   // seconds, 0: none

  static TransferLimits Get();
  static void Set(const TransferLimits& limits);
};

// CA bundle that checks a listener's chain and host name when it has no pin; empty:
// libcurl's default store.
void SetCertificateAuthorityFile(std::string path);
std::string CertificateAuthorityFile();

// How a listener's certificate is checked.
struct PeerCheck {
  bool verifyPeer = true;
  long verifyHost = 2;
  std::string pin;  // empty: no pinned public key
};

// A configured pin is applied on every host; without one the chain and host name are
// checked against the CA bundle, so no listener is ever accepted unchecked, whatever its
// host name (loopback included).
PeerCheck ChoosePeerCheck(const std::string& pin);

// The header lines of one request, in protocol order; none when the url or the digest
// holds CR, LF or NUL, which would let them add header lines of their own.
std::optional<std::vector<std::string>> RequestHeaderLines(const std::string& url, const std::string& expectedSha256,
                                                           const RequestOptions& options);

// True when the text could end a header line early (CR, LF or NUL).
bool BreaksHeaderLine(std::string_view text);

// Opens a file, retrying after 100 ms up to retries times; nullptr when it never opens.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept {
    if (file) std::fclose(file);
  }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;
FileHandle OpenWithRetries(const std::string& path, const char* mode, int retries);

// A 64-bit libcurl value (curl_off_t), told apart from a long.
struct LargeOptionValue {
  std::int64_t value = 0;
};
// One value option handed to curl_easy_setopt; callbacks and their data are set directly.
using OptionValue = std::variant<long, const char*, LargeOptionValue>;

class ListenerSession {
 public:
  ListenerSession(std::string host, std::uint16_t port, bool https);
  virtual ~ListenerSession();
  ListenerSession(const ListenerSession&) = delete;
  ListenerSession& operator=(const ListenerSession&) = delete;

  void SetPin(std::string pin) { pin_ = std::move(pin); }
  void SetMaxUploadBandwidth(std::int64_t bytesPerSecond) { maxUploadBandwidth_ = bytesPerSecond; }
  void SetCookie(std::string cookie) { cookie_ = std::move(cookie); }

  // Requests url from the listener and appends the body to destination. True when the
  // transfer completed with 200 and at least one body byte, and every byte reached the
  // destination.
  bool Fetch(const std::string& url, const std::string& destination, const std::string& expectedSha256,
             const RequestOptions& options);
  // Runs the transfer and waits until every accepted block is written; libcurl's result.
  int Perform(CURL* handle);

  std::int32_t ResponseCode() const { return responseCode_; }
  const std::string& ResponseMessage() const { return responseMessage_; }
  std::uint64_t Downloaded() const { return downloaded_; }
  // 64 lower-case hex digits over every byte appended so far; finalised on the first call.
  const std::string& Sha256Hex();

  // Whether a redirect to location (absolute or relative) stays on this listener's scheme,
  // host and port: only the node asked receives the cookie and the protocol lines.
  bool StaysOnListener(std::string_view location) const;

  // libcurl callbacks; the session is their user data.
  static std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* session);
  static std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* session);
  static int DebugCallback(CURL* handle, int type, char* data, std::size_t size, void* session);

 protected:
  // Every value option of a fetch is set through here, in order (tests record them).
  virtual CURLcode SetOption(CURL* handle, CURLoption option, OptionValue value);

 private:
  void ApplyOptions(CURL* handle);
  void WriteBlock(const std::vector<char>& block);
  // False when there is no digest or the digest engine failed.
  bool AddToDigest(const std::vector<char>& block) noexcept;
  void CloseBodyFile();
  bool AppendBodyToDestination(const std::string& destination);
  void ReadShortAnswer();

  std::optional<halvo::sha256_validator::Sha256Digest> digest_;
  std::optional<std::string> digestHex_;
  ThreadPool pool_{1};
  std::atomic<std::int32_t> writeJobsInProgress_{0};
  std::string pin_;
  std::string host_;
  std::string bodyFile_;
  std::string responseMessage_;
  std::int32_t responseCode_ = 0;
  std::uint64_t downloaded_ = 0;
  std::uint16_t port_ = 0;
  bool https_ = false;
  std::int64_t maxUploadBandwidth_ = 0;
  std::string cookie_;
  // Status of the response whose header lines are arriving.
  long headerStatus_ = 0;

  // Owned by the worker during a transfer.
  FileHandle body_;
  bool bodyOpenTried_ = false;
  // Set by the worker when a block did not reach the body file in full.
  std::atomic<bool> writeFailed_{false};
  // Bytes accepted from libcurl and not yet written; bounded so memory stays flat when
  // the network outruns the disk.
  std::mutex queuedMutex_;
  std::condition_variable queuedDrained_;
  std::size_t queuedBytes_ = 0;
};

// Removes a file the library wrote, if it is there; a failure is not reported.
void RemoveQuietly(const std::string& path);

}  // namespace cachenode
