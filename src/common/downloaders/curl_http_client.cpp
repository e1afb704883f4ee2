/*
 * Downloads one URL with libcurl into a randomly named temporary file in the destination folder,
 * hashing the bytes as they are written. It then gives the file the caller's name, a safe
 * Content-Disposition name or the URL's last path segment. Download drives everything:
 * OpenTempFile creates the file, and during the transfer the write, header, debug and SSL-context
 * callbacks fill the HashingFileWriter, the header text, a diagnostics text and a captured
 * certificate chain. After the transfer, ParseHeaders and FinalFileName pick the name. Small
 * owning structs release the file, the curl handle, the header list and the temporary file on
 * early returns. TLS failures are explained with the captured chain, or with libcurl's certificate
 * info when nothing was captured.
 */
#include "common/downloaders/curl_http_client.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>

#include "common/downloaders/hashing_file_writer.h"
#include "common/logger/logger.h"
#include "common/utility/ca_bundle.h"
#include "common/utility/string_utils.h"

namespace halvo {
namespace curl_http_client {
namespace {

// DebugCallback keeps a verbose line as a TLS diagnostic when, after trimming, it starts with one
// of these prefixes.
constexpr std::array<std::string_view, 10> kDiagnosticPrefixes = {
    "successfully imported", "CAfile:",       "CApath:",     "Server certificate",     "subject:",
    "issuer:",               "start date:",   "expire date:", "SSL certificate verify", "SSL certificate problem"};
// Lowercase phrases looked for in libcurl's error text. They tell a certificate problem apart from
// other SSL connect or cipher errors.
constexpr std::array<std::string_view, 9> kCertificatePhrases = {
    "certificate verify", "ssl certificate",    "x509",          "self signed",  "unknown ca",
    "unable to get local issuer", "issuer certificate", "certificate chain", "trust anchor"};
// CertificateChainSummary keeps a certificate-info line only when it starts with one of these
// labels.
constexpr std::array<std::string_view, 4> kChainEntryPrefixes = {"Subject:", "Issuer:", "Start date:",
                                                                 "Expire date:"};
constexpr std::array<std::string_view, 4> kReservedDeviceNames = {"CON", "PRN", "AUX", "NUL"};

// Uses a fixed whitespace set, so the result does not depend on the current locale.
bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && IsHeaderSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHeaderSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps its length, so a string shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Compares the part before the first dot, without case and with trailing blanks removed. For
// example, "con.txt", "Nul " and "com1.log" are reserved, while "COM0" and "console" are not.
bool IsReservedDeviceName(std::string_view name) {
  // Windows reserves these names with any extension and trailing blanks.
  std::string base = Lower(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto reserved : kReservedDeviceNames)
    if (base == reserved) return true;
  return base.size() == 4 && (StartsWith(base, "COM") || StartsWith(base, "LPT")) && base[3] >= '1' && base[3] <= '9';
}

// Closes the temporary file's stream on every exit unless closed already.
struct FileCloser {
  FILE* file = nullptr;
  ~FileCloser() {
    if (file) std::fclose(file);
  }
  // Closes now; false when buffered bytes could not be written.
  bool Close() {
    FILE* f = file;
    file = nullptr;
    // Reports true when nothing was open, so a second Close does not look like a failure.
    return f == nullptr || std::fclose(f) == 0;
  }
};

// Owns the easy handle so that every return path cleans it up.
struct EasyHandle {
  CURL* handle = nullptr;
  ~EasyHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    if (list) curl_slist_free_all(list);
  }
};

// Removes the temporary file when the download does not end with it placed.
struct TempFileGuard {
  std::filesystem::path path;
  bool keep = false;
  ~TempFileGuard() {
    // keep is set once the file has been left under its temporary name or renamed. An empty path
    // means there is nothing to remove.
    if (keep || path.empty()) return;
    // The error_code overload keeps the destructor from throwing.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Index of the chain text on an SSL_CTX, for the verify callback that only sees the store.
int ChainTextIndex() {
  // The index is allocated once, on first use, by a static initializer that is safe across
  // threads. CapturePeerChain stores the string pointer under this index and the verify callback
  // reads it back.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Prints into a memory BIO and copies out what was written. It returns empty when the BIO cannot
// be created or nothing was printed.
std::string BioText(const std::function<void(BIO*)>& print) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio) return {};
  print(bio.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 && data != nullptr ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Uses the same labels that CertificateChainSummary keeps, so both chain sources read alike in the
// log.
std::string ChainEntry(int index, X509* certificate) {
  const auto name = [](X509_NAME* value) {
    return BioText([value](BIO* bio) { X509_NAME_print_ex(bio, value, 0, XN_FLAG_ONELINE); });
  };
  const auto time = [](const ASN1_TIME* value) {
    return BioText([value](BIO* bio) { ASN1_TIME_print(bio, value); });
  };
  return fmt::format("\n[cert][chain index={}]\n  Subject: {}\n  Issuer: {}\n  Start date: {}\n  Expire date: {}\n",
                     index, name(X509_get_subject_name(certificate)), name(X509_get_issuer_name(certificate)),
                     time(X509_get0_notBefore(certificate)), time(X509_get0_notAfter(certificate)));
}

// CapturePeerChain installs this as the verify callback. It returns OpenSSL's own verdict
// unchanged and only records text. The string is found through the SSL object attached to the
// store and then the ex-data slot on that SSL's context.
int VerifyAndCaptureChain(int preverified, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* text =
      ssl == nullptr ? nullptr : static_cast<std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ChainTextIndex()));
  // Called once per certificate checked; the first call records the whole presented chain.
  if (text != nullptr && text->empty()) {
    try {
      // The untrusted stack holds the certificates the peer presented, in order. Without it, only
      // the certificate being checked is recorded.
      if (STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(store); presented != nullptr) {
        for (int i = 0; i < sk_X509_num(presented); ++i) *text += ChainEntry(i, sk_X509_value(presented, i));
      } else if (X509* current = X509_STORE_CTX_get_current_cert(store); current != nullptr) {
        *text += ChainEntry(0, current);
      }
    } catch (...) {
      // Only the diagnosis loses its text; the verification goes on unchanged.
    }
  }
  return preverified;
}

}  // namespace

// libcurl always passes size 1, so returning count reports every byte as handled. Returning 0
// makes libcurl abort the transfer with a write error.
size_t WriteCallback(char* data, size_t size, size_t count, void* writer) {
  if (data == nullptr) {
    HALVO_LOG_ERROR("Curl write callback received null data pointer");
    return 0;
  }
  if (writer == nullptr) {
    HALVO_LOG_ERROR("Curl write callback received null userdata (FILE*)");
    return 0;
  }
  // A failed write (logged by the writer) ends the transfer.
  return static_cast<HashingFileWriter*>(writer)->Add(data, size * count) ? count : 0;
}

// Collects every raw header line, including status lines, from every response in the transfer;
// ParseHeaders later keeps only the last block. Exceptions are caught here because they must not
// cross libcurl's C frames, and returning 0 aborts the transfer.
size_t HeaderCallback(char* data, size_t size, size_t count, void* text) {
  if (data == nullptr || text == nullptr) {
    HALVO_LOG_ERROR("Curl header callback received a null pointer");
    return 0;
  }
  try {
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to append response headers: {}", e.what());
  } catch (...) {
    HALVO_LOG_ERROR("Unknown error while appending response headers");
  }
  return 0;
}

// Only informational text (CURLINFO_TEXT) is examined; header and data traffic are dropped. The
// text is split into lines, only diagnostic lines are kept, and each kept line is made to end in a
// newline. libcurl requires a return of 0.
int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* text) {
  if (type != CURLINFO_TEXT || data == nullptr || size == 0 || text == nullptr) return 0;
  auto& out = *static_cast<std::string*>(text);
  std::string_view rest(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Each line keeps its newline so the rest starts on the next line; a final piece with no
    // newline is taken whole.
    const std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end + 1);
    rest.remove_prefix(line.size());
    if (!IsDiagnosticLine(line)) continue;
    out.append(line);
    if (out.back() != '\n') out.push_back('\n');
  }
  return 0;
}

// A line matches when, after trimming, it starts with a known prefix, or when it contains "TLS
// alert" or "unknown CA" anywhere. Matching is case-sensitive.
bool IsDiagnosticLine(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (line.empty()) return false;
  for (auto prefix : kDiagnosticPrefixes)
    if (StartsWith(line, prefix)) return true;
  return line.find("TLS alert") != std::string_view::npos || line.find("unknown CA") != std::string_view::npos;
}

// The version string belongs to libcurl and stays valid, so returning a view of it is enough.
std::string_view SslBackendName() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr) return {};
  return info->ssl_version;
}

// Checks that the folder is a directory, fills each '%' in kTempNameModel with a random hex digit
// and opens the file for binary writing, truncating any existing file. tempName is set even when
// opening fails.
tl::expected<FILE*, std::string> OpenTempFile(const std::filesystem::path& destinationFolder,
                                              std::filesystem::path& tempName) {
  std::error_code ec;
  const auto status = std::filesystem::status(destinationFolder, ec);
  if (!std::filesystem::is_directory(status)) {
    return tl::make_unexpected(fmt::format("The folder given doesn't seem to be an accesible directory, error: [{} - {}] ",
                                           ec.message(), ec.value()));
  }
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    const unsigned long code = ERR_get_error();
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return tl::make_unexpected(
        fmt::format("Failed to generate unique_path, error: [{} - {}]", text.data(), static_cast<long>(code)));
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string name(kTempNameModel);
  size_t next = 0;
  for (char& c : name)
    if (c == '%') c = kHex[random[next++] & 0x0f];
  tempName = name;
  const std::filesystem::path full = destinationFolder / tempName;
  FILE* file = std::fopen(full.string().c_str(), "wb");
  if (file == nullptr) {
    return tl::make_unexpected(fmt::format("Could not open final path {}, error: [{}]", full.string(), errno));
  }
  return file;
}

// Names are trimmed and lowercased; values are trimmed and stripped of quotes, and a repeated name
// keeps its last value. Lines without a colon, such as the blank line that ends a block, are
// skipped. For example, "HTTP/1.1 302", "Location: x", "", "HTTP/1.1 200", "Content-Type: a" gives
// only content-type "a".
std::map<std::string, std::string> ParseHeaders(std::string_view text) {
  std::map<std::string, std::string> headers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = end == std::string_view::npos ? text : text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Each response (a redirect, a proxy's tunnel answer, the final one) starts a new block;
    // only the last block describes the body that was saved.
    if (StartsWith(line, "HTTP/")) {
      headers.clear();
      continue;
    }
    const auto colon = line.find(':');
    if (line.empty() || line == "\r" || colon == std::string_view::npos) continue;
    std::string name = Lower(TrimHeaderSpace(line.substr(0, colon)));
    headers[name] = string_utils::TrimQuotes(std::string(TrimHeaderSpace(line.substr(colon + 1))));
  }
  return headers;
}

// Uses the first "filename=" found. A quoted value runs to the matching quote and an unquoted one
// to the next ';'. For example, 'attachment; filename="setup.exe"; size=3' gives setup.exe.
std::string ContentDispositionFileName(std::string_view value) {
  static constexpr std::string_view kParameter = "filename=";
  const auto at = value.find(kParameter);
  if (at == std::string_view::npos) return {};
  std::string_view rest = TrimHeaderSpace(value.substr(at + kParameter.size()));
  std::string_view name;
  if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
    const char quote = rest.front();
    rest.remove_prefix(1);
    // The header parser may already have dropped the closing quote.
    name = rest.substr(0, rest.find(quote));
  } else {
    name = rest.substr(0, rest.find(';'));
  }
  name = TrimHeaderSpace(name);
  while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
  return std::string(name);
}

// Accepts only a single name that stays inside the destination folder: no separators, no drive
// colon, no "..", no control characters and no device names. For example, "setup.exe" passes,
// while "../x", "a/b", "C:x" and "nul.txt" fail.
bool IsSafeBareName(std::string_view name) {
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return !IsReservedDeviceName(name);
}

// Names are tried in this order: the caller's name, used as given without checks, then a safe
// Content-Disposition name, then a safe last path segment of the URL, and finally the temporary
// name.
std::string FinalFileName(const std::string& fileName, const std::map<std::string, std::string>& headers,
                          const std::string& url, const std::string& fallbackName) {
  if (!fileName.empty()) return fileName;
  if (auto it = headers.find("content-disposition"); it != headers.end()) {
    std::string name = ContentDispositionFileName(it->second);
    if (IsSafeBareName(name)) return name;
  }
  // The last segment of the URL's path: the query and fragment may hold '/' of their own.
  std::string_view path(url);
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return fallbackName;
  const std::string_view segment = path.substr(slash + 1);
  return IsSafeBareName(segment) ? std::string(segment) : fallbackName;
}

// An empty actual digest means none was computed. Otherwise the hex strings are compared without
// regard to case.
bool MatchesExpectedSha256(const std::filesystem::path& path, const std::string& actual, const std::string& expected) {
  if (actual.empty()) {
    HALVO_LOG_ERROR("Cannot get hash of {}", path.string());
    return false;
  }
  if (Lower(actual) == Lower(expected)) {
    HALVO_LOG_DEBUG("The file {} has the expected hash {}", path.string(), expected);
    return true;
  }
  HALVO_LOG_WARN("The file {} has been downloaded with a different hash than expected. Actual: {} Expected: {}",
                 path.string(), actual, expected);
  return false;
}

// Four codes always count as certificate failures. SSL connect and cipher errors count only when
// the error text holds one of kCertificatePhrases; for example, "SSL certificate problem: self
// signed certificate" matches through "self signed".
bool IsTlsCertificateFailure(int code, std::string_view errorText) {
  switch (code) {
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return true;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER: {
      const std::string lower = Lower(errorText);
      return std::any_of(kCertificatePhrases.begin(), kCertificatePhrases.end(),
                         [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
    }
    default:
      return false;
  }
}

// This is the fallback used when the verify callback captured nothing. It reads CURLINFO_CERTINFO,
// which CURLOPT_CERTINFO turns on, and keeps only the labelled lines of each certificate.
std::string CertificateChainSummary(CURL* handle) {
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) {
    HALVO_LOG_ERROR("No certificate info available");
    return {};
  }
  std::string summary;
  for (int i = 0; i < info->num_of_certs; ++i) {
    summary += fmt::format("\n[cert][chain index={}]\n", i);
    for (curl_slist* entry = info->certinfo[i]; entry != nullptr; entry = entry->next) {
      if (entry->data == nullptr) continue;
      std::string_view text(entry->data);
      std::string_view trimmed = text;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
      if (std::any_of(kChainEntryPrefixes.begin(), kChainEntryPrefixes.end(),
                      [&](std::string_view p) { return StartsWith(trimmed, p); })) {
        summary += "  ";
        summary += text;
        summary += "\n";
      }
    }
  }
  return summary;
}

// libcurl calls this with the connection's SSL_CTX before the handshake. It stores the string
// pointer on the context and installs VerifyAndCaptureChain under the verify mode already set, so
// verification itself is unchanged. If setup fails it still returns CURLE_OK, and the connection
// goes on without captured text.
CURLcode CapturePeerChain(CURL*, void* sslContext, void* chainText) {
  auto* context = static_cast<SSL_CTX*>(sslContext);
  if (context == nullptr || chainText == nullptr) return CURLE_OK;
  // One context per connection: the text shows the last handshake's chain.
  static_cast<std::string*>(chainText)->clear();
  if (SSL_CTX_set_ex_data(context, ChainTextIndex(), chainText) != 1) return CURLE_OK;
  SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &VerifyAndCaptureChain);
  return CURLE_OK;
}

}  // namespace curl_http_client

namespace {
using namespace curl_http_client;

constexpr std::string_view kCookieHeaderPrefix = "Cookie: ";
}  // namespace

CurlHttpClient::CurlHttpClient(const std::string& caCertificateDirectory, std::optional<ProxyConfig> proxy)
    : caCertificateDirectory_(caCertificateDirectory), proxy_(std::move(proxy)) {}

// An empty result leaves CURLOPT_CAINFO unset, so libcurl keeps its default CA source.
std::string CurlHttpClient::CaBundlePath() const {
  if (caCertificateDirectory_.empty()) {
    HALVO_LOG_ERROR("CA certificate directory is not set, cannot verify SSL certificates");
    return {};
  }
  if (auto bundle = ca_bundle::FindIn(caCertificateDirectory_); !bundle.empty()) return bundle.string();
  HALVO_LOG_ERROR("{}", ca_bundle::NotFoundText(caCertificateDirectory_));
  return {};
}

// curl_easy_setopt is variadic, so each option must receive exactly the type it expects. Visiting
// the variant passes the held value with its own type. The CURLcode is returned so callers can
// check it.
CURLcode CurlHttpClient::SetOption(CURL* handle, CURLoption option, OptionValue value) {
  return std::visit([&](auto v) { return curl_easy_setopt(handle, option, v); }, value);
}

FileDownloadResult CurlHttpClient::Download(const std::string& url, const std::filesystem::path& destinationFolder,
                                            const std::string& expectedSha256, const std::string& fileName,
                                            const std::string& cookie, int /*cacheNodeFlags*/) {
  FileDownloadResult result;
  const std::string shownUrl = string_utils::MaskUrl(url);
  // A line break in the cookie would let it write header lines of its own.
  if (cookie.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    HALVO_LOG_ERROR("Refusing to download {}: the cookie holds a line break or NUL", shownUrl);
    return result;
  }

  std::filesystem::path tempName;
  auto opened = OpenTempFile(destinationFolder, tempName);
  if (!opened) {
    HALVO_LOG_ERROR("Could not get a handle to write to the download destination at {}, aborting. Reason: {}",
                    destinationFolder.string(), opened.error());
    return result;
  }
  // Both are built before the try, so they outlive it and release the file on the exception path
  // too.
  FileCloser file{*opened};
  TempFileGuard temp{destinationFolder / tempName};

  try {
    EasyHandle easy{curl_easy_init()};
    if (easy.handle == nullptr) {
      HALVO_LOG_ERROR("Cannot initialize curl and cannot get the reason. Download failed.");
      return result;
    }
    CURL* h = easy.handle;
    // Written and hashed as it arrives: the file is never read back for its digest. The file
    // is written from its first byte, so the digest is the file's.
    HashingFileWriter writer(file.file, !expectedSha256.empty());

    const std::string_view backend = SslBackendName();
    if (!backend.empty()) {
      HALVO_LOG_INFO("libcurl SSL backend: {}", backend);
    } else {
      HALVO_LOG_WARN("Could not determine libcurl SSL backend");
    }

    // These buffers, strings and lists are handed to libcurl by pointer and must stay alive until
    // curl_easy_perform returns.
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    const std::string userAgent(kUserAgent);
    std::string headerText;
    std::string diagnostics;
    std::string peerChain;
    HeaderList requestHeaders;
    // The starting scheme, compared case-insensitively, decides which set of redirect protocols
    // applies.
    const bool startsOnHttps = Lower(url.substr(0, 8)) == "https://";

    SetOption(h, CURLOPT_URL, url.c_str());
    SetOption(h, CURLOPT_HTTPGET, 1L);
    SetOption(h, CURLOPT_TIMEOUT, kTransferTimeoutSecs);
    SetOption(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
    SetOption(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytesPerSec);
    SetOption(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSecs);
    // Only web downloads: a URL cannot make us read a local file or speak another protocol.
    SetOption(h, CURLOPT_PROTOCOLS_STR, kRedirectProtocolsFromHttp);
    SetOption(h, CURLOPT_FOLLOWLOCATION, 1L);
    SetOption(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    SetOption(h, CURLOPT_REDIR_PROTOCOLS_STR, startsOnHttps ? kRedirectProtocolsFromHttps : kRedirectProtocolsFromHttp);
    SetOption(h, CURLOPT_USERAGENT, userAgent.c_str());
    if (CURLcode sslResult = SetOption(h, CURLOPT_SSL_OPTIONS, kSslOptions); sslResult != CURLE_OK) {
      HALVO_LOG_WARN("Failed to set SSL options: {}", curl_easy_strerror(sslResult));
    }
    const std::string caBundle = CaBundlePath();
    if (!caBundle.empty()) {
      HALVO_LOG_INFO("Using CA certificate file at {}", caBundle);
      SetOption(h, CURLOPT_CAINFO, caBundle.c_str());
    }
    // Verification is set explicitly; a VERIFYHOST of 2 requires the certificate's name to match
    // the host.
    SetOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    SetOption(h, CURLOPT_SSLVERSION, kSslVersion);
    SetOption(h, CURLOPT_ERRORBUFFER, static_cast<void*>(errorBuffer.data()));
    SetOption(h, CURLOPT_WRITEFUNCTION, &WriteCallback);
    SetOption(h, CURLOPT_WRITEDATA, static_cast<void*>(&writer));
    SetOption(h, CURLOPT_HEADERFUNCTION, &HeaderCallback);
    SetOption(h, CURLOPT_HEADERDATA, static_cast<void*>(&headerText));
    // Verbose mode is needed for the debug callback to receive any text at all; DebugCallback
    // keeps only the diagnostic lines.
    SetOption(h, CURLOPT_VERBOSE, 1L);
    SetOption(h, CURLOPT_DEBUGFUNCTION, &DebugCallback);
    SetOption(h, CURLOPT_DEBUGDATA, static_cast<void*>(&diagnostics));
    // Makes libcurl's certificate info available for the fallback in CertificateChainSummary.
    SetOption(h, CURLOPT_CERTINFO, 1L);
    SetOption(h, CURLOPT_SSL_CTX_FUNCTION, &CapturePeerChain);
    SetOption(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&peerChain));
    if (!cookie.empty()) {
      // As a request header libcurl keeps the cookie to the host it was meant for: a redirect
      // to another host, port or scheme does not carry it.
      requestHeaders.list = curl_slist_append(nullptr, (std::string(kCookieHeaderPrefix) + cookie).c_str());
      SetOption(h, CURLOPT_HTTPHEADER, static_cast<void*>(requestHeaders.list));
    }

    if (proxy_ && !proxy_->IsEmpty()) {
      HALVO_LOG_INFO("Using proxy {}:{}", proxy_->ShownHost(), proxy_->port);
      SetOption(h, CURLOPT_PROXY, proxy_->host.c_str());
      SetOption(h, CURLOPT_PROXYPORT, static_cast<long>(proxy_->port));
      // Credentials are set only when both the user name and the password are non-empty.
      if (!proxy_->userName.empty() && !proxy_->password.empty()) {
        SetOption(h, CURLOPT_PROXYUSERNAME, proxy_->userName.c_str());
        SetOption(h, CURLOPT_PROXYPASSWORD, proxy_->password.c_str());
      }
    } else {
      HALVO_LOG_DEBUG("No proxy configuration found, proceeding with direct connection.");
    }

    // Blocks until the transfer ends, and every callback runs on this thread during the call. On
    // any early return below, the guard deletes the partial temporary file.
    const CURLcode transfer = curl_easy_perform(h);
    if (transfer != CURLE_OK) {
      // libcurl's text can quote the proxy setting or the URL, credentials and all.
      HALVO_LOG_ERROR("Failed to download from {}, res: {}, error: {}, error_buffer: {}", shownUrl,
                      static_cast<int>(transfer), curl_easy_strerror(transfer),
                      string_utils::MaskUrlCredentials(proxy_ ? proxy_->Shown(errorBuffer.data()) : errorBuffer.data(),
                                                       url, shownUrl));
      if (IsTlsCertificateFailure(transfer, errorBuffer.data())) {
        // The chain captured by the verify callback is preferred; libcurl's certificate info is
        // used only when it is empty.
        HALVO_LOG_ERROR("Peer certificate info: {}", peerChain.empty() ? CertificateChainSummary(h) : peerChain);
        HALVO_LOG_ERROR("SSL Diagnostics: {}", diagnostics);
      }
      return result;
    }

    long code = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
      HALVO_LOG_ERROR("Failed to retrieve HTTP response code from {}", shownUrl);
      return result;
    }
    result.http_code = code;
    HALVO_LOG_INFO("HTTP response from {}: {}", shownUrl, code);
    // Any other code, including other 2xx codes, is treated as a failure.
    if (code != kAcceptedResponseCode) {
      HALVO_LOG_ERROR("Unexpected HTTP response code {} for {}", code, shownUrl);
      return result;
    }

    if (!writer.Drain()) return result;  // the failed write is logged
    if (!file.Close()) {
      // Buffered bytes that never reached the disk: the file would be short.
      HALVO_LOG_ERROR("Failed to write download data (errno: {})", errno);
      return result;
    }
    const auto headers = ParseHeaders(headerText);
    const std::filesystem::path tempPath = destinationFolder / tempName;
    result.file_name = FinalFileName(fileName, headers, url, tempName.string());
    const std::filesystem::path finalPath = destinationFolder / result.file_name;

    // When no better name was found, the file stays under its temporary name and nothing is
    // renamed.
    if (result.file_name == tempName.string()) {
      HALVO_LOG_INFO("File downloaded as temp file {}", tempPath.string());
      temp.keep = true;
    } else {
      HALVO_LOG_INFO("Renaming downloaded file from {} to {}", tempPath.string(), finalPath.string());
      std::error_code ec;
      // symlink_status also sees a link, even a dangling one, so a link at the final path is
      // itself removed rather than followed.
      if (std::filesystem::exists(std::filesystem::symlink_status(finalPath, ec))) {
        HALVO_LOG_WARN("File {} already exists, deleting it", finalPath.string());
        if (!std::filesystem::remove(finalPath, ec) || ec) {
          HALVO_LOG_ERROR("Failed to delete existing file {}: {}", finalPath.string(), ec.message());
          return result;
        }
      }
      std::filesystem::rename(tempPath, finalPath, ec);
      if (ec) {
        HALVO_LOG_ERROR("Failed to rename {} to {}: {}", tempPath.string(), finalPath.string(), ec.message());
        return result;
      }
      temp.keep = true;
    }

    // The digest is taken only when a hash was expected. A mismatch still returns success with
    // sha256_matches false, and the caller rejects the file.
    if (!expectedSha256.empty()) {
      result.sha256 = writer.Digest();
      result.sha256_matches = MatchesExpectedSha256(finalPath, result.sha256, expectedSha256);
    }
    result.success = true;
    return result;
  } catch (const std::exception& e) {
    // A failed digest or file-system query ends this download, not the run.
    HALVO_LOG_ERROR("Download from {} failed: {}", shownUrl, e.what());
    // The result may still carry http_code or file_name values filled in before the exception.
    result.success = false;
    return result;
  }
}

namespace curl_http_client {
// Builds a CurlHttpClient and hands it out through the shared IHttpClient interface.
std::shared_ptr<IHttpClient> MakeCurlHttpClient(const std::string& caCertificateDirectory,
                                                std::optional<ProxyConfig> proxy) {
  return std::make_shared<CurlHttpClient>(caCertificateDirectory, std::move(proxy));
}
}  // namespace curl_http_client

}  // namespace halvo
