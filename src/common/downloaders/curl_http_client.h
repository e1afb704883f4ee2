#pragma once
// The direct downloader: fetches one URL straight from its server with libcurl and saves the
// body under a chosen name in a folder, verifying the server against the agent's CA bundle.
#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/downloaders/http_client.h"
#include "common/downloaders/transfer_options.h"
#include "common/storage/proxy_config.h"
#include "common/utility/expected.h"

namespace halvo {

class HashingFileWriter;

namespace curl_http_client {

// Sent on every request.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/104.0.0.0 Safari/537.36";
inline constexpr long kTransferTimeoutSecs = 1800;
inline constexpr long kConnectTimeoutSecs = 30;
inline constexpr long kAcceptedResponseCode = 200;
using transfer_options::kLowSpeedLimitBytesPerSec;
using transfer_options::kLowSpeedTimeSecs;
using transfer_options::kMaxRedirects;
using transfer_options::kSslOptions;
// Minimum and maximum TLS versions stay libcurl's defaults (TLS 1.3 included).
inline constexpr long kSslVersion =
    static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT);
// Redirect protocols: a download that starts on HTTPS never continues over plain HTTP.
inline constexpr const char* kRedirectProtocolsFromHttps = "https";
inline constexpr const char* kRedirectProtocolsFromHttp = "http,https";

// Model of the temporary name: each '%' becomes a random lower-case hex digit.
inline constexpr std::string_view kTempNameModel = "%%%%-%%%%-%%%%-%%%%";

// libcurl callbacks; the user pointers are the HashingFileWriter of the temporary file, the
// header text and the diagnostics text (std::string*).
size_t WriteCallback(char* data, size_t size, size_t count, void* writer);
size_t HeaderCallback(char* data, size_t size, size_t count, void* text);
int DebugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* text);
// A line of libcurl's verbose output worth keeping for a TLS failure report.
bool IsDiagnosticLine(std::string_view line);

// TLS library text of libcurl's version information; empty when there is none.
std::string_view SslBackendName();
// Opens a new file with a random name in destinationFolder (mode "wb"); the bare name goes to
// tempName. The error text on failure.
tl::expected<FILE*, std::string> OpenTempFile(const std::filesystem::path& destinationFolder,
                                              std::filesystem::path& tempName);
// Header map (lower-cased names, trimmed values without enclosing double quotes) of the
// last header block in text, the block of the response the body came from.
std::map<std::string, std::string> ParseHeaders(std::string_view text);
// fileName when given; else the content-disposition file name; else the URL's last path
// segment; else fallbackName. A name from the server or the URL is used only when it is a
// safe bare name (IsSafeBareName).
std::string FinalFileName(const std::string& fileName, const std::map<std::string, std::string>& headers,
                          const std::string& url, const std::string& fallbackName);
// The file name that a Content-Disposition value carries in its filename parameter (quotes
// and later parameters removed); empty when it carries none.
std::string ContentDispositionFileName(std::string_view value);
// A name that can only address a file directly inside a folder: not empty, not "." and
// without "..", separators (/ \ :), control characters, or a reserved device name.
bool IsSafeBareName(std::string_view name);
// Whether actual, the digest of the file at path, equals expected (case-insensitive). Logs a
// mismatch or a missing digest.
bool MatchesExpectedSha256(const std::filesystem::path& path, const std::string& actual, const std::string& expected);

// Whether a failed transfer failed on the server's certificate.
bool IsTlsCertificateFailure(int code, std::string_view errorText);
// The subject, issuer and validity lines of each certificate of the peer's chain, as libcurl
// reports them; libcurl fills them only after a completed handshake.
std::string CertificateChainSummary(CURL* handle);
// libcurl's TLS context hook (OpenSSL): adds a verify callback that writes the chain the peer
// presented, in the same form, into the std::string at chainText, so that a handshake that
// fails on the certificate still shows it. The verification's outcome is left as it is.
CURLcode CapturePeerChain(CURL* handle, void* sslContext, void* chainText);

// One value handed to curl_easy_setopt.
using OptionValue =
    std::variant<long, const char*, void*, curl_write_callback, curl_debug_callback, curl_ssl_ctx_callback>;

}  // namespace curl_http_client

class CurlHttpClient : public IHttpClient {
 public:
  CurlHttpClient(const std::string& caCertificateDirectory, std::optional<ProxyConfig> proxy);
  ~CurlHttpClient() override = default;

  FileDownloadResult Download(const std::string& url, const std::filesystem::path& destinationFolder,
                              const std::string& expectedSha256, const std::string& fileName,
                              const std::string& cookie, int cacheNodeFlags) override;
  bool IsCacheNodeClient() const override { return false; }

  // Full path of the CA bundle in the CA directory, or empty text (logged).
  std::string CaBundlePath() const;

 protected:
  // Every option of a download is set through here, in order (tests record them).
  virtual CURLcode SetOption(CURL* handle, CURLoption option, curl_http_client::OptionValue value);

 private:
  std::string caCertificateDirectory_;
  std::optional<ProxyConfig> proxy_;
};

namespace curl_http_client {
std::shared_ptr<IHttpClient> MakeCurlHttpClient(const std::string& caCertificateDirectory,
                                                std::optional<ProxyConfig> proxy);
}  // namespace curl_http_client

}  // namespace halvo
