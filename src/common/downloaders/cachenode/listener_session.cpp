/*
 * Runs one cache-node request to one listener. Fetch builds the protocol header lines, sets every
 * libcurl option and drives curl_easy_perform on the calling thread. WriteCallback copies each
 * received block into a job for the session's one-worker pool; the worker writes it to the ".tmp"
 * body file and feeds the digest, while queuedBytes_ and queuedDrained_ hold libcurl back when
 * writing lags. Perform returns only after the queue and running jobs are done and the body file
 * is closed, so Fetch can then read writeFailed_ and downloaded_ as final values. A 200 answer
 * with data is renamed or appended onto the destination; other answers may leave a short printable
 * body as the response message. HeaderCallback stops any 3xx redirect that leaves the listener's
 * scheme, host and port.
 */
#include "common/downloaders/cachenode/listener_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <type_traits>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "common/downloaders/cachenode/library_log.h"
#include "common/downloaders/cachenode/status.h"
#include "common/utility/sha256_validator.h"
#include "common/utility/string_utils.h"

namespace cachenode {
namespace {

// Receive and upload buffer of each handle, in bytes; a long because libcurl reads these options
// as long.
constexpr long kBufferSize = 65536;
// Block size used when the body file is copied onto a non-empty destination.
constexpr std::size_t kAppendBlockSize = 65536;
// Retries after the first attempt: up to 4 fopen calls and at most 300 ms of pauses per file.
constexpr int kOpenRetries = 3;
constexpr std::chrono::milliseconds kOpenRetryPause{100};
// Poll interval of Perform while it waits for the worker.
constexpr std::chrono::milliseconds kWaitPause{50};
// ReadShortAnswer only looks at bodies of 1 to 159 bytes.
constexpr std::size_t kShortAnswerLimit = 160;
// Longest piece of one libcurl text message that reaches the log.
constexpr std::size_t kDebugTextLimit = 1000;
// Received data that may wait for the writer at once; the transfer pauses above it.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// Stream buffer of the body file, so that small network blocks reach the disk in large writes.
constexpr std::size_t kBodyFileBuffer = 1024 * 1024;

// Function-local statics are built on first use, with thread-safe initialisation, so the shared
// limits and CA path need no setup call before the first fetch.
std::mutex& LimitsMutex() {
  static std::mutex mutex;
  return mutex;
}
TransferLimits& Limits() {
  static TransferLimits limits;
  return limits;
}
std::mutex& TrustMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& TrustFile() {
  static std::string path;
  return path;
}

}  // namespace

// Returns a copy taken under the lock, so one fetch sees one consistent set even while Set runs on
// another thread.
TransferLimits TransferLimits::Get() {
  std::lock_guard lock(LimitsMutex());
  return Limits();
}

void TransferLimits::Set(const TransferLimits& limits) {
  std::lock_guard lock(LimitsMutex());
  Limits() = limits;
}

void SetCertificateAuthorityFile(std::string path) {
  std::lock_guard lock(TrustMutex());
  TrustFile() = std::move(path);
}

// Returns a copy, so the path stays valid after the lock is released.
std::string CertificateAuthorityFile() {
  std::lock_guard lock(TrustMutex());
  return TrustFile();
}

// With a pin, the chain and host-name checks are switched off (0 and 0) and the pinned key carries
// the check; without one, the chain is verified and the host name must match (2).
PeerCheck ChoosePeerCheck(const std::string& pin) {
  if (!pin.empty()) {
    CACHENODE_LOG_DEBUG("Using Pinned Public Key");
    return PeerCheck{false, 0, pin};
  }
  CACHENODE_LOG_INFO("NOT using Pinned Public Key: ({})", "Not provided");
  return PeerCheck{true, 2, {}};
}

// The length 3 is needed: built from the plain literal, the view would stop at the NUL and only CR
// and LF would be searched.
bool BreaksHeaderLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Example: url "a/b", digest "ab12", forceUpdate and forceUpdateIfSha set gives "url: a/b",
// "forceUpdate: 1", "sha: ab12", "forceUpdateIfSHA: 1"; with an empty digest, neither sha line is
// sent.
std::optional<std::vector<std::string>> RequestHeaderLines(const std::string& url, const std::string& expectedSha256,
                                                           const RequestOptions& options) {
  if (BreaksHeaderLine(url) || BreaksHeaderLine(expectedSha256)) return std::nullopt;
  std::vector<std::string> lines;
  lines.push_back("url: " + url);
  if (options.forceUpdate) lines.emplace_back("forceUpdate: 1");
  if (!expectedSha256.empty()) {
    lines.push_back("sha: " + expectedSha256);
    if (options.forceUpdateIfSha) lines.emplace_back("forceUpdateIfSHA: 1");
  }
  if (options.updateIfFiletimeChange) lines.emplace_back("updateIfFiletimeChange: 1");
  return lines;
}

// With retries 3, fopen is tried up to four times with three 100 ms pauses; the handle closes the
// file through FileCloser when it goes out of scope.
FileHandle OpenWithRetries(const std::string& path, const char* mode, int retries) {
  for (;;) {
    FileHandle file(std::fopen(path.c_str(), mode));
    if (file) return file;
    if (retries < 1) {
      CACHENODE_LOG_ERROR("Cannot open file '{}'.", path);
      return nullptr;
    }
    CACHENODE_LOG_WARN("Cannot open file '{}'. Let's wait a little bit.", path);
    std::this_thread::sleep_for(kOpenRetryPause);
    --retries;
  }
}

// When the digest cannot be built, digest_ stays empty: AddToDigest then fails, each block marks
// writeFailed_, and Sha256Hex gives an empty string.
ListenerSession::ListenerSession(std::string host, std::uint16_t port, bool https)
    : host_(std::move(host)), port_(port), https_(https) {
  try {
    digest_.emplace();
  } catch (const std::exception&) {
    CACHENODE_LOG_ERROR("Internal Error");
  }
}

// Joins the worker in the destructor body, before any member that its jobs touch (body_, the queue
// mutex) is destroyed.
ListenerSession::~ListenerSession() { pool_.Stop(); }

// digestHex_ is set first, so a missing digest or a throwing HexDigest still leaves a cached
// value; later calls return it without finalising again.
const std::string& ListenerSession::Sha256Hex() {
  if (!digestHex_) {
    digestHex_ = std::string();  // matches no expected digest
    try {
      if (digest_) digestHex_ = digest_->HexDigest();
    } catch (const std::exception&) {
    }
  }
  return *digestHex_;
}

// libcurl reads the value through varargs with the exact type it expects, so a LargeOptionValue
// must be passed as curl_off_t; long and const char* pass as they are.
CURLcode ListenerSession::SetOption(CURL* handle, CURLoption option, OptionValue value) {
  return std::visit(
      [&](auto v) {
        if constexpr (std::is_same_v<decltype(v), LargeOptionValue>) {
          return curl_easy_setopt(handle, option, static_cast<curl_off_t>(v.value));
        } else {
          return curl_easy_setopt(handle, option, v);
        }
      },
      value);
}

// Each callback receives this session as its user data, so the session must outlive every transfer
// on the handle.
void ListenerSession::ApplyOptions(CURL* handle) {
  using namespace halvo::transfer_options;
  SetOption(handle, CURLOPT_FOLLOWLOCATION, 1L);
  SetOption(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirect must not leave TLS, where neither the pin nor the certificate check applies.
  if (https_) SetOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  SetOption(handle, CURLOPT_BUFFERSIZE, kBufferSize);
  SetOption(handle, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
  // Function pointers are set directly because OptionValue cannot hold them.
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ListenerSession::WriteCallback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &ListenerSession::HeaderCallback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  // Verbose mode must be on, or DebugCallback receives nothing.
  SetOption(handle, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, &ListenerSession::DebugCallback);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, this);
  SetOption(handle, CURLOPT_SSL_OPTIONS, kSslOptions);

  const PeerCheck check = ChoosePeerCheck(pin_);
  SetOption(handle, CURLOPT_SSL_VERIFYPEER, check.verifyPeer ? 1L : 0L);
  SetOption(handle, CURLOPT_SSL_VERIFYHOST, check.verifyHost);
  // A pin replaces the CA bundle; without a pin and with no CA file set, libcurl uses its default
  // store.
  if (!check.pin.empty()) {
    SetOption(handle, CURLOPT_PINNEDPUBLICKEY, check.pin.c_str());
  } else if (const std::string caFile = CertificateAuthorityFile(); !caFile.empty()) {
    SetOption(handle, CURLOPT_CAINFO, caFile.c_str());
  }

  // Read once per fetch, so a Set during a transfer applies from the next fetch on.
  const TransferLimits limits = TransferLimits::Get();
  SetOption(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeedLimit));
  SetOption(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.lowSpeedTime));
  SetOption(handle, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeout));
  // The listener's bandwidth value caps what is sent, not what is received.
  if (maxUploadBandwidth_ != 0) {
    SetOption(handle, CURLOPT_MAX_SEND_SPEED_LARGE, LargeOptionValue{maxUploadBandwidth_});
  } else if (limits.sendRateCap > 0) {
    SetOption(handle, CURLOPT_MAX_SEND_SPEED_LARGE, LargeOptionValue{limits.sendRateCap});
  }
  if (limits.receiveRateCap > 0) {
    SetOption(handle, CURLOPT_MAX_RECV_SPEED_LARGE, LargeOptionValue{limits.receiveRateCap});
  }
  // A totalTimeout of 0 leaves the transfer without an overall limit; the connect timeout and
  // low-speed check are set unconditionally.
  if (limits.totalTimeout > 0) SetOption(handle, CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeout));
}

bool ListenerSession::Fetch(const std::string& url, const std::string& destination, const std::string& expectedSha256,
                            const RequestOptions& options) {
  // Per-fetch state is reset, so one session can run several fetches one after another; a 3xx
  // status left from an earlier fetch cannot affect HeaderCallback.
  downloaded_ = 0;
  headerStatus_ = 0;
  writeFailed_ = false;
  bodyOpenTried_ = false;
  // The stale body file is removed first, because WriteBlock opens it in append mode.
  bodyFile_ = destination + ".tmp";
  RemoveQuietly(bodyFile_);
  // Runs on every return; after a successful rename no body file remains and the removal does
  // nothing.
  Finally removeBody([this] {
    CloseBodyFile();
    RemoveQuietly(bodyFile_);
  });

  const auto headerLines = RequestHeaderLines(url, expectedSha256, options);
  if (!headerLines || BreaksHeaderLine(cookie_)) {
    // Refused before anything is sent: such text would add header lines of its own.
    responseCode_ = 404;
    responseMessage_ = StatusText(kStatusBadUrl) + " (local)";
    CACHENODE_LOG_ERROR("{}", responseMessage_);
    return false;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) {
    responseCode_ = 404;
    responseMessage_ = StatusText(kStatusCurlInitFailed) + " (local)";
    CACHENODE_LOG_ERROR("{}", responseMessage_);
    return false;
  }

  // curl_slist_append returns null on failure and leaves the old list intact; headers changes only
  // on success, so freeHeaders frees whatever was built.
  curl_slist* headers = nullptr;
  Finally freeHeaders([&headers] { curl_slist_free_all(headers); });
  for (const auto& line : *headerLines) {
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) {
      responseCode_ = 404;
      responseMessage_ = StatusText(kStatusInternalError) + " (local)";
      CACHENODE_LOG_ERROR("{}", responseMessage_);
      return false;
    }
    headers = grown;
  }

  ApplyOptions(handle.get());
  // The list must outlive the transfer; freeHeaders frees it only when Fetch returns.
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers);
  const std::string scheme = https_ ? "s" : "";
  const std::string requestUrl = fmt::format("http{}://{}", scheme, host_);
  SetOption(handle.get(), CURLOPT_URL, requestUrl.c_str());
  SetOption(handle.get(), CURLOPT_PORT, static_cast<long>(port_));
  if (!cookie_.empty()) SetOption(handle.get(), CURLOPT_COOKIE, cookie_.c_str());

  // The URL may carry credentials: whatever is logged or reported shows it masked.
  const std::string shownUrl = halvo::string_utils::MaskUrl(url);
  if (!url.empty()) CACHENODE_LOG_DEBUG("[HTTPUtils] Download url: {}", shownUrl);
  CACHENODE_LOG_DEBUG("[HTTPUtils] Download to: {}", destination);
  CACHENODE_LOG_DEBUG("[HTTPUtils] From: http{}//{}:{}", scheme, host_, port_);

  // Perform returns only after every block is written, so downloaded_ and writeFailed_ are final
  // here.
  const int result = Perform(handle.get());
  long code = 0;
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &code);
  responseCode_ = static_cast<std::int32_t>(code);

  // Checked before libcurl's result: a stopped transfer ends with a write error that would
  // otherwise be reported as a perform failure, and a failed final flush in CloseBodyFile leaves
  // the result at CURLE_OK.
  if (writeFailed_ && responseCode_ == 200 && downloaded_ > 0) {
    // Part of the body never reached the body file (the transfer was stopped at the first
    // failed write): the file is incomplete.
    responseMessage_ = StatusText(kStatusErrorCreatingFile);
    CACHENODE_LOG_ERROR("Body of {} was not written in full", shownUrl);
    return false;
  }

  // The message carries libcurl's text and code with the masked url; the listener's own status is
  // kept, and 404 is used only when no response arrived.
  if (result != CURLE_OK && result != CURLE_ABORTED_BY_CALLBACK) {
    responseMessage_ = fmt::format("{} (local): {} ({}) downloading {} ({})", StatusText(kStatusCurlPerformFailed),
                                   curl_easy_strerror(static_cast<CURLcode>(result)), result, shownUrl, responseCode_);
    CACHENODE_LOG_ERROR("{}", responseMessage_);
    if (responseCode_ == 0) responseCode_ = 404;
    return false;
  }

  // Here result is either CURLE_OK or CURLE_ABORTED_BY_CALLBACK; only the first counts as a
  // complete body.
  if (responseCode_ == 200 && downloaded_ > 0) {
    if (result != CURLE_OK) {
      responseMessage_ = StatusText(kStatusErrorCreatingFile);
      CACHENODE_LOG_ERROR("Body of {} was not written in full", shownUrl);
      return false;
    }
    if (!AppendBodyToDestination(destination)) return false;
    CACHENODE_LOG_INFO("Downloaded {:.2f} Kb to '{}'", static_cast<float>(downloaded_) / 1024.0F, destination);
    return true;
  }
  // No 200 answer or no body: a short printable body may become the response message.
  ReadShortAnswer();
  return false;
}

bool ListenerSession::AppendBodyToDestination(const std::string& destination) {
  // The digest already holds the body's bytes (taken as the worker wrote them). An empty
  // destination simply becomes the body file, which spares copying the whole file again.
  std::error_code error;
  // When exists or file_size fails, error is set and the copy path is taken instead of the rename.
  const bool emptyDestination =
      !std::filesystem::exists(destination, error) || std::filesystem::file_size(destination, error) == 0;
  if (emptyDestination && !error) {
    // Replaces the absent or empty destination with the body file; when the rename fails, the copy
    // below still appends the data.
    std::filesystem::rename(bodyFile_, destination, error);
    if (!error) return true;
  }
  auto body = OpenWithRetries(bodyFile_, "rb", kOpenRetries);
  if (!body) return false;
  auto target = OpenWithRetries(destination, "ab", kOpenRetries);
  if (!target) return false;
  std::vector<char> block(kAppendBlockSize);
  // A short read ends the loop, at end of file or on a read error; ferror below tells the two
  // apart.
  for (;;) {
    const std::size_t read = std::fread(block.data(), 1, block.size(), body.get());
    if (read > 0 && std::fwrite(block.data(), 1, read, target.get()) != read) {
      CACHENODE_LOG_ERROR("Error appending file");
      responseMessage_ = StatusText(kStatusErrorCreatingFile);
      return false;
    }
    if (read < block.size()) break;
  }
  // Data still buffered counts only once it reached the file.
  if (std::ferror(body.get()) != 0 || std::fclose(target.release()) != 0) {
    CACHENODE_LOG_ERROR("Error appending file");
    responseMessage_ = StatusText(kStatusErrorCreatingFile);
    return false;
  }
  return true;
}

// Reads the body file back, so it must run before removeBody deletes it when Fetch returns.
void ListenerSession::ReadShortAnswer() {
  if (downloaded_ < 1 || downloaded_ >= kShortAnswerLimit) return;
  auto body = OpenWithRetries(bodyFile_, "rb", kOpenRetries);
  if (!body) return;
  std::array<char, kShortAnswerLimit> text{};
  const std::size_t read = std::fread(text.data(), 1, text.size(), body.get());
  // Accepts NUL and bytes 0x20 to 0x7F; any other byte leaves the earlier response message in
  // place.
  const bool printable = std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(read), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0 || (byte >= 0x20 && byte <= 0x7F);
  });
  if (printable) responseMessage_.assign(text.data(), read);
}

// curl_easy_perform returns once the network side is done, while blocks may still be queued; the
// first loop waits for the queue to empty, the second for the job still running.
int ListenerSession::Perform(CURL* handle) {
  const CURLcode result = curl_easy_perform(handle);
  for (;;) {
    bool empty = true;
    for (std::size_t i = 0; i < pool_.WorkerCount(); ++i) {
      if (pool_.QueueSize(i) != 0) {
        empty = false;
        break;
      }
    }
    if (empty) break;
    CACHENODE_LOG_DEBUG("Waiting threads");
    std::this_thread::sleep_for(kWaitPause);
  }
  // The count is raised at submission, so a job between its queue and its start counts too.
  while (writeJobsInProgress_.load() > 0) {
    CACHENODE_LOG_DEBUG("Waiting jobs");
    std::this_thread::sleep_for(kWaitPause);
  }
  // Closed only after every job has ended, so no worker touches body_ at the same time.
  CloseBodyFile();
  return static_cast<int>(result);
}

void ListenerSession::CloseBodyFile() {
  // release gives the file to fclose, and errno is read straight after it.
  if (!body_ || std::fclose(body_.release()) == 0) return;
  const int error = errno;
  // The bytes still buffered reach the disk only here: the end of a body whose writes all
  // succeeded so far is lost.
  if (!writeFailed_) CACHENODE_LOG_ERROR("Error writing to file '{}' when closing it (errno: {})", bodyFile_, error);
  writeFailed_ = true;
}

// Runs only on the pool's single worker. The body file is opened on the first block;
// bodyOpenTried_ limits a failed open to one attempt per fetch. Full buffering of 1 MiB batches
// the small network blocks.
void ListenerSession::WriteBlock(const std::vector<char>& block) {
  if (!body_ && !bodyOpenTried_) {
    bodyOpenTried_ = true;
    body_.reset(std::fopen(bodyFile_.c_str(), "ab"));
    if (body_) std::setvbuf(body_.get(), nullptr, _IOFBF, kBodyFileBuffer);
  }
  if (writeFailed_) {
    // The transfer is being stopped; blocks still queued are dropped unwritten.
  } else if (!body_) {
    writeFailed_ = true;  // the block is dropped
  } else {
    const std::size_t written = std::fwrite(block.data(), 1, block.size(), body_.get());
    if (written != block.size()) {
      writeFailed_ = true;
      CACHENODE_LOG_ERROR("Error writing to file '{}'. Bytes written {} != {} Bytes to write", bodyFile_, written,
                          block.size());
    } else if (!AddToDigest(block)) {
      writeFailed_ = true;
    }
  }
  // Every received block counts, the dropped ones too, so Fetch can tell a body that arrived but
  // was not written.
  downloaded_ += block.size();
}

bool ListenerSession::AddToDigest(const std::vector<char>& block) noexcept {
  if (!digest_) return false;
  try {
    digest_->Update(block.data(), block.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Returning anything but n makes libcurl stop the transfer with a write error.
std::size_t ListenerSession::WriteCallback(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* session = static_cast<ListenerSession*>(userData);
  if (session == nullptr) {
    CACHENODE_LOG_ERROR("user_data is nullptr");
    return static_cast<std::size_t>(-1);
  }
  const std::size_t n = size * count;
  // For an empty block 0 equals n, so the transfer goes on.
  if (n == 0) {
    CACHENODE_LOG_DEBUG("src_size is 0");
    return 0;
  }
  // A failed write (a full disk) ends the transfer: nothing received later could be kept.
  if (session->writeFailed_) return 0;
  {
    std::unique_lock lock(session->queuedMutex_);
    // Waits while 16 MiB or more is queued; because the check comes before n is added, the queue
    // can exceed the cap by at most one block.
    session->queuedDrained_.wait(lock, [&] { return session->queuedBytes_ < kMaxQueuedBytes; });
    session->queuedBytes_ += n;
  }
  // The bytes are copied because libcurl reuses its buffer once the callback returns; the
  // shared_ptr keeps the job copyable.
  auto block = std::make_shared<std::vector<char>>(data, data + n);
  // Raised before Submit, so Perform cannot see zero while this job is queued but not yet started.
  ++session->writeJobsInProgress_;
  // The pool has one worker and one queue, taken from the front, so blocks reach the file in
  // arrival order.
  session->pool_.Submit([session, block] {
    session->WriteBlock(*block);
    {
      std::lock_guard lock(session->queuedMutex_);
      session->queuedBytes_ -= block->size();
    }
    // Wakes the libcurl thread if it waits in WriteCallback for room in the queue.
    session->queuedDrained_.notify_one();
    --session->writeJobsInProgress_;
  });
  return n;
}

bool ListenerSession::StaysOnListener(std::string_view location) const {
  using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  const std::string base = fmt::format("http{}://{}:{}/", https_ ? "s" : "", host_, port_);
  Url listener(curl_url(), &curl_url_cleanup);
  if (!listener || curl_url_set(listener.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return false;
  Url target(curl_url_dup(listener.get()), &curl_url_cleanup);
  // Set on a copy of the listener's URL, a relative location resolves against it.
  if (!target || curl_url_set(target.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return false;
  const auto part = [](CURLU* url, CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(url, which, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  };
  for (const CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    if (!boost::iequals(part(listener.get(), which), part(target.get(), which))) return false;
  }
  return true;
}

std::size_t ListenerSession::HeaderCallback(char* data, std::size_t size, std::size_t count, void* userData) {
  const std::size_t n = size * count;
  if (n == 0) CACHENODE_LOG_DEBUG("src_size is 0");
  auto* session = static_cast<ListenerSession*>(userData);
  // Returning n lets libcurl go on with the response.
  if (session == nullptr || data == nullptr || n == 0) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Example: "HTTP/1.1 302 Found" gives the code text "302" and headerStatus_ 302; each response
  // of a redirect chain opens with its own status line, so the value follows the current response.
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    // Without a space the text is empty, and std::atol then gives 0.
    const std::string code(space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3));
    session->headerStatus_ = std::atol(code.c_str());
    return n;
  }
  const auto colon = line.find(':');
  // Only the Location header of a 3xx response is examined; every other line passes unchanged.
  if (session->headerStatus_ / 100 != 3 || colon == std::string_view::npos ||
      !boost::iequals(line.substr(0, colon), std::string_view("location"))) {
    return n;
  }
  // Surrounding spaces and tabs are cut: "Location:  /next" gives "/next".
  std::string_view location = line.substr(colon + 1);
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (session->StaysOnListener(location)) return n;
  // Following would hand the cookie and the protocol lines to a host nobody configured.
  CACHENODE_LOG_ERROR("Cache listener {}:{} redirects to another host; the redirect is not followed", session->host_,
                      session->port_);
  // Returning 0 instead of n makes libcurl abort with a write error before it follows the
  // redirect.
  return 0;
}

// Returns 0 as libcurl requires; for headers only their sizes are logged, so header contents, such
// as the cookie, never reach the log.
int ListenerSession::DebugCallback(CURL*, int type, char* data, std::size_t size, void*) {
  switch (type) {
    case CURLINFO_TEXT:
      CACHENODE_LOG_DEBUG("[CURL] {}", std::string_view(data, std::min(size, kDebugTextLimit)));
      break;
    case CURLINFO_HEADER_IN:
      CACHENODE_LOG_DEBUG("[CURL] {} {} bytes", "Recv header <=", size);
      break;
    case CURLINFO_HEADER_OUT:
      CACHENODE_LOG_DEBUG("[CURL] {} {} bytes", "Send header =>", size);
      break;
    default:
      break;
  }
  return 0;
}

void RemoveQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace cachenode
