/*
 * Tests CurlHttpClient, the direct libcurl downloader, in two layers. Its helpers (header parsing,
 * final-name choice, TLS failure classification, verbose-line filtering, callbacks, temp files,
 * chain summary) are checked on plain inputs. Download is run against loopback HTTPS and HTTP
 * servers whose certificates come from a test PKI written as the CA bundle. A download goes into a
 * randomly named temp file that a HashingFileWriter hashes as it writes, and is then renamed to a
 * name from the request, Content-Disposition or URL. Test subclasses override the virtual
 * SetOption to record or change options before the base applies them.
 */
#include "common/downloaders/curl_http_client.h"
#include "common/downloaders/hashing_file_writer.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "http_server/test_forward_proxy.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using curl_http_client::DebugCallback;
using curl_http_client::FinalFileName;
using curl_http_client::HeaderCallback;
using curl_http_client::IsDiagnosticLine;
using curl_http_client::IsTlsCertificateFailure;
using curl_http_client::OpenTempFile;
using curl_http_client::OptionValue;
using curl_http_client::ParseHeaders;
using curl_http_client::WriteCallback;
using curl_http_client::kUserAgent;
using test::ReadText;
using test::ScriptedResponse;
using test::TempFolder;
using test::TestHttpServer;

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Generated temp names: four groups of four lower-case hex digits with no extension, unlike the
// cache-node ".dat" names.
const std::regex kTempNamePattern("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");

// ---------------------------------------------------------------------------------------------
// Response headers and the final name

TEST(CurlHttpClientNames, HeaderMapDescribesTheLastResponse) {
  struct Row {
    std::string text;
    std::map<std::string, std::string> expected;
    const char* why;
  };
  // Only the block after the last status line counts, whether the earlier block was a redirect or
  // a proxy's CONNECT answer. Names are lower-cased, values trimmed of blanks and of one pair of
  // double quotes ('  "v" ' gives v), and a repeated name keeps its last value.
  const std::vector<Row> rows = {
      {"HTTP/1.1 200 OK\r\nContent-Disposition: attachment\r\nX-A:  \"v\" \r\n\r\n",
       {{"content-disposition", "attachment"}, {"x-a", "v"}},
       "names lower-cased, values trimmed and unquoted"},
      {"HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\n\r\n", {{"x-a", "2"}}, "a later line of the same name wins"},
      {"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Disposition: attachment; filename=old.exe\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
       {{"content-length", "3"}},
       "after a redirect only the final response counts"},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: p\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=a.msi\r\n\r\n",
       {{"content-disposition", "attachment; filename=a.msi"}},
       "a proxy tunnel's answer is not the file's"},
      {"HTTP/1.1 200 OK\r\nno colon here\r\nKey:value:with:colons\r\n\r\n",
       {{"key", "value:with:colons"}},
       "split at the first colon, lines without one skipped"},
      {"", {}, "no headers at all"},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseHeaders(row.text), row.expected) << row.why;
}

// The requested name always wins. Next comes the Content-Disposition filename, with parameters
// after ';' dropped and quotes removed, even an unclosed opening one. Then comes the last URL path
// segment without its query, then the fallback.
TEST(CurlHttpClientNames, FinalNameTakesOnlySafeBareNames) {
  struct Row {
    std::string requested;
    std::string disposition;  // empty: no header
    std::string url;
    std::string expected;
  };
  const std::string fb = "abcd-0123-4567-89ef";
  // Refused as names: a separator, a drive colon, a control character, "..", an empty name, or a
  // Windows device name even with an extension (CON.txt). console.exe passes, because only the
  // whole base name is compared. A refused disposition name falls back to the URL, and a refused
  // or empty URL segment to fb; a bare host URL gives the host.
  const std::vector<Row> rows = {
      {"given.exe", "attachment; filename=other.exe", "https://h/x.msi", "given.exe"},
      {"", "attachment; filename=\"setup.exe", "https://h/x.msi", "setup.exe"},  // parser dropped the closing quote
      {"", "attachment; filename='setup.exe'", "https://h/x.msi", "setup.exe"},
      {"", "attachment; filename=setup.exe", "https://h/x.msi", "setup.exe"},
      {"", "attachment; filename=\"setup.exe\"; size=10", "https://h/x.msi", "setup.exe"},
      {"", "attachment; filename=setup.exe; size=10", "https://h/x.msi", "setup.exe"},
      {"", "attachment; filename=\"my setup.exe\"", "https://h/x.msi", "my setup.exe"},
      {"", "attachment; filename=\"../evil.exe\"", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=..", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=a/b.exe", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=a\\b.exe", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=C:evil.exe", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=\"a\x01.exe\"", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=CON.txt", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=lpt3", "https://h/x.msi", "x.msi"},
      {"", "attachment; filename=\"\"", "https://h/x.msi", "x.msi"},
      {"", "attachment", "https://h/files/tool.msi?v=1", "tool.msi"},
      {"", "", "https://h/dl?file=a/b.exe", "dl"},
      {"", "", "https://h/files/", fb},
      {"", "", "https://example.com", "example.com"},
      {"", "", "https://h/?x=1", fb},
      {"", "", "https://h/a/..", fb},
      {"", "", "https://h/a/nul", fb},
      {"", "", "https://h/console.exe", "console.exe"},
      {"", "", "https://h/%2e%2e", "%2e%2e"},  // no decoding: a literal name inside the folder
  };
  for (const auto& row : rows) {
    std::map<std::string, std::string> headers;
    // An empty disposition means no header at all, not an empty header.
    if (!row.disposition.empty()) headers["content-disposition"] = row.disposition;
    EXPECT_EQ(FinalFileName(row.requested, headers, row.url, fb), row.expected)
        << row.disposition << " | " << row.url;
  }
}

// ---------------------------------------------------------------------------------------------
// TLS diagnosis

TEST(CurlHttpClientTls, CertificateFailuresAreToldApart) {
  struct Row {
    int code;
    std::string text;
    bool expected;
  };
  // Four codes count whatever their text. SSL_CONNECT_ERROR and SSL_CIPHER count only when the
  // text names a certificate problem, matched without regard to case. COULDNT_CONNECT never
  // counts, even with certificate words in its text.
  const std::vector<Row> rows = {
      {CURLE_PEER_FAILED_VERIFICATION, "", true},
      {CURLE_SSL_CERTPROBLEM, "", true},
      {CURLE_SSL_CACERT_BADFILE, "", true},
      {CURLE_SSL_ISSUER_ERROR, "", true},
      {CURLE_COULDNT_CONNECT, "certificate verify failed", false},
      {CURLE_SSL_CONNECT_ERROR, "error:0A000086:SSL routines::UNABLE TO GET LOCAL ISSUER certificate", true},
      {CURLE_SSL_CONNECT_ERROR, "SSL connection timeout", false},
      {CURLE_SSL_CIPHER, "tlsv1 alert unknown ca", true},
      {CURLE_SSL_CIPHER, "no cipher match", false},
      {CURLE_SSL_CONNECT_ERROR, "self signed certificate in certificate chain", true},
  };
  for (const auto& row : rows) EXPECT_EQ(IsTlsCertificateFailure(row.code, row.text), row.expected) << row.text;
}

TEST(CurlHttpClientTls, OnlyCertificateLinesOfTheVerboseTextAreKept) {
  struct Row {
    std::string line;
    bool expected;
  };
  // Kept: CA file and path lines, certificate problems, a lower-case " subject:" line, "unknown
  // CA" anywhere, and "Server certificate:". A capital "Subject:" line, connection lines and blank
  // lines are dropped; leading blanks and a trailing newline are allowed.
  const std::vector<Row> rows = {
      {"  CAfile: /x/curl-ca-bundle.crt\n", true}, {"CApath: none", true},
      {"SSL certificate problem: unable to get local issuer certificate", true},
      {" subject: CN=localhost", true}, {"Subject: CN=x", false}, {"TLSv1.3 (IN), TLS alert, unknown CA (560):", true},
      {"Connected to 127.0.0.1", false}, {"   ", false}, {"", false}, {"Server certificate:", true},
      {"old unknown CA text", true},
  };
  for (const auto& row : rows) EXPECT_EQ(IsDiagnosticLine(row.line), row.expected) << row.line;

  std::string collected;
  std::string verbose = "Trying 127.0.0.1\n  CAfile: /a\nCApath: none";
  // Only CURLINFO_TEXT is read. It is split into lines and each kept line is appended with a
  // newline, so "CApath: none", sent without one, gains it. Incoming header text is ignored even
  // when it would match.
  DebugCallback(nullptr, CURLINFO_TEXT, verbose.data(), verbose.size(), &collected);
  std::string header = "CAfile: from a header line\n";
  DebugCallback(nullptr, CURLINFO_HEADER_IN, header.data(), header.size(), &collected);
  EXPECT_EQ(collected, "  CAfile: /a\nCApath: none\n");
}

// Both callbacks return 0 for a null pointer, which libcurl treats as a failed write and so ends
// the transfer. With a string as userdata, HeaderCallback appends the bytes and returns their
// count.
TEST(CurlHttpClientTls, CallbacksRefuseNullPointers) {
  test::LogCapture log;
  char data[] = "x";
  HashingFileWriter writer(stdout, false);
  // Any nonzero size and count with null data still returns 0 and logs.
  EXPECT_EQ(WriteCallback(nullptr, 1, 1, &writer), 0u);
  EXPECT_EQ(WriteCallback(data, 1, 1, nullptr), 0u);
  EXPECT_TRUE(log.Contains("Curl write callback received null data pointer"));
  EXPECT_TRUE(log.Contains("Curl write callback received null userdata (FILE*)"));
  EXPECT_EQ(HeaderCallback(data, 1, 1, nullptr), 0u);
  std::string text;
  EXPECT_EQ(HeaderCallback(data, 1, 1, &text), 1u);
  EXPECT_EQ(text, "x");
}

// ---------------------------------------------------------------------------------------------
// CA bundle and temporary file

TEST(CurlHttpClientFiles, CaBundleIsChosenByName) {
  struct Row {
    std::vector<std::string> files;
    bool bundleIsFolder;
    std::string expected;  // file name, empty: none
    std::string logged;
  };
  // curl-ca-bundle.crt is preferred over the second name. An entry of that name is taken even when
  // it is a folder. With neither name, the path is empty and the log says the system roots are
  // used.
  const std::vector<Row> rows = {
      {{"curl-ca-bundle.crt", "keltormm-curl-ca-bundle.crt"}, false, "curl-ca-bundle.crt", ""},
      {{"keltormm-curl-ca-bundle.crt"}, false, "keltormm-curl-ca-bundle.crt", ""},
      {{}, true, "curl-ca-bundle.crt", ""},
      {{"other.crt"}, false, "", "CA certificate file not found in the specified directory: "},
  };
  for (const auto& row : rows) {
    TempFolder dir;
    for (const auto& f : row.files) test::WritePem(dir.Path() / f, "x");
    if (row.bundleIsFolder) fs::create_directory(dir.Path() / "curl-ca-bundle.crt");
    test::LogCapture log;
    const std::string path = CurlHttpClient(dir.Path().string(), std::nullopt).CaBundlePath();
    EXPECT_EQ(path, row.expected.empty() ? "" : (dir.Path() / row.expected).string());
    if (!row.logged.empty()) {
      // Both names looked for, and what verifies the server instead.
      EXPECT_TRUE(log.Contains(row.logged + dir.Path().string() +
                               " (looked for curl-ca-bundle.crt and keltormm-curl-ca-bundle.crt); the system's "
                               "trusted roots are used instead"))
          << log.Text();
    }
  }
  test::LogCapture log;
  // An empty install directory gives an empty path and a different log line.
  EXPECT_EQ(CurlHttpClient("", std::nullopt).CaBundlePath(), "");
  EXPECT_TRUE(log.Contains("CA certificate directory is not set, cannot verify SSL certificates"));
}

// Each call creates a new file under a fresh random name and hands back the open FILE*, which the
// caller must close.
TEST(CurlHttpClientFiles, TemporaryFileIsNewAndRandomlyNamed) {
  TempFolder dir;
  fs::path name1, name2;
  auto f1 = OpenTempFile(dir.Path(), name1);
  auto f2 = OpenTempFile(dir.Path(), name2);
  ASSERT_TRUE(f1 && f2);
  std::fclose(*f1);
  std::fclose(*f2);
  EXPECT_TRUE(std::regex_match(name1.string(), kTempNamePattern)) << name1;
  EXPECT_NE(name1, name2);
  EXPECT_TRUE(fs::is_regular_file(dir.Path() / name1));

  fs::path unused;
  auto missing = OpenTempFile(dir.Path() / "missing", unused);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "The folder given doesn't seem to be an accesible directory, error: [No such file or directory - 2] ");
  // Both a missing folder and a path to a regular file are refused with the same message start.
  auto notFolder = OpenTempFile(dir.Path() / name1, unused);
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error(), "The folder given doesn't seem to be an accesible directory, error: [Success - 0] ");
  EXPECT_FALSE(fs::exists(dir.Path() / "missing"));
}

// ---------------------------------------------------------------------------------------------
// Downloads against loopback servers

// Records every option the client sets and hands it on to libcurl.
class RecordingCurlHttpClient : public CurlHttpClient {
 public:
  using CurlHttpClient::CurlHttpClient;
  // One recorded option with its value as text, so a whole call sequence can be compared with
  // operator==.
  struct Set {
    CURLoption option;
    std::string value;  // numbers in decimal, texts as set, pointers as "ptr"
    bool operator==(const Set&) const = default;
    friend void PrintTo(const Set& set, std::ostream* out) { *out << set.option << "=" << set.value; }
  };
  std::vector<Set> sets;

 protected:
  // Records first, then hands the option on, so the download really happens. A long is shown in
  // decimal, a const char* as its text, and any other pointer as "ptr". CURLOPT_HTTPHEADER is
  // shown as its list's strings joined together.
  CURLcode SetOption(CURL* handle, CURLoption option, OptionValue value) override {
    std::string shown = "ptr";
    if (auto* n = std::get_if<long>(&value)) shown = std::to_string(*n);
    if (auto* s = std::get_if<const char*>(&value)) shown = *s;
    if (option == CURLOPT_HTTPHEADER) {
      shown.clear();
      for (auto* l = static_cast<curl_slist*>(std::get<void*>(value)); l; l = l->next) shown += l->data;
    }
    sets.push_back({option, shown});
    return CurlHttpClient::SetOption(handle, option, value);
  }
};

class CurlHttpClientDownloadTest : public ::testing::Test {
 protected:
  // Clearing the proxy variables keeps libcurl from sending loopback requests through a proxy
  // taken from the environment.
  void SetUp() override {
    // Downloads here must reach the loopback servers directly.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
    pki_ = test::TestPki::Make();
    test::WritePem(install_.Path() / "curl-ca-bundle.crt", pki_.ca.certPem);
    https_ = std::make_unique<TestHttpServer>(TestHttpServer::Options::Https(pki_.server, "127.0.0.1"));
    http_ = std::make_unique<TestHttpServer>(TestHttpServer::Options::Http("127.0.0.1"));
  }

  // A fresh client without a proxy, saving into dest_ with flags 0.
  FileDownloadResult Fetch(const std::string& url, const std::string& sha = {}, const std::string& name = {},
                           const std::string& cookie = {}) {
    CurlHttpClient client(install_.Path().string(), std::nullopt);
    return client.Download(url, dest_.Path(), sha, name, cookie, 0);
  }

  test::TestPki pki_;
  TempFolder install_;
  TempFolder dest_;
  std::unique_ptr<TestHttpServer> https_;
  std::unique_ptr<TestHttpServer> http_;
};

TEST_F(CurlHttpClientDownloadTest, OptionsAreSetInOrder) {
  https_->SetRoute("/a.msi", ScriptedResponse::Ok("body"));
  const std::string url = https_->Url("/a.msi");
  const std::string ca = (install_.Path() / "curl-ca-bundle.crt").string();
  using S = RecordingCurlHttpClient::Set;
  // The exact sequence for a plain HTTPS download. It sets an 1800 s total and a 30 s connect
  // timeout, and a transfer below 4096 bytes/s for 240 s is given up. Only http and https are
  // allowed, with at most 10 redirects and those only to https, since the start is HTTPS.
  const std::vector<S> common = {
      {CURLOPT_URL, url},
      {CURLOPT_HTTPGET, "1"},
      {CURLOPT_TIMEOUT, "1800"},
      {CURLOPT_CONNECTTIMEOUT, "30"},
      {CURLOPT_LOW_SPEED_LIMIT, "4096"},
      {CURLOPT_LOW_SPEED_TIME, "240"},
      {CURLOPT_PROTOCOLS_STR, "http,https"},
      {CURLOPT_FOLLOWLOCATION, "1"},
      {CURLOPT_MAXREDIRS, "10"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "https"},
      {CURLOPT_USERAGENT, std::string(kUserAgent)},
      {CURLOPT_SSL_OPTIONS, std::to_string(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT)},
      {CURLOPT_CAINFO, ca},
      {CURLOPT_SSL_VERIFYPEER, "1"},
      {CURLOPT_SSL_VERIFYHOST, "2"},
      {CURLOPT_SSLVERSION, std::to_string(CURL_SSLVERSION_MAX_DEFAULT)},
      {CURLOPT_ERRORBUFFER, "ptr"},
      {CURLOPT_WRITEFUNCTION, "ptr"},
      {CURLOPT_WRITEDATA, "ptr"},
      {CURLOPT_HEADERFUNCTION, "ptr"},
      {CURLOPT_HEADERDATA, "ptr"},
      {CURLOPT_VERBOSE, "1"},
      {CURLOPT_DEBUGFUNCTION, "ptr"},
      {CURLOPT_DEBUGDATA, "ptr"},
      {CURLOPT_CERTINFO, "1"},
      {CURLOPT_SSL_CTX_FUNCTION, "ptr"},
      {CURLOPT_SSL_CTX_DATA, "ptr"},
  };
  // The user agent is fixed at 99 characters and, as checked at the end of this test, reaches the
  // server unchanged.
  EXPECT_EQ(kUserAgent.size(), 99u);

  {
    RecordingCurlHttpClient client(install_.Path().string(), std::nullopt);
    EXPECT_TRUE(client.Download(url, dest_.Path(), "", "", "", 0).success);
    // Exact equality, so an added, missing or reordered option fails the test.
    EXPECT_EQ(client.sets, common);
  }
  {
    // Cookie and proxy (with credentials): cookie last of the request options, then the proxy.
    ProxyConfig proxy{"127.0.0.1", 1, "user", "secret"};
    RecordingCurlHttpClient client(install_.Path().string(), proxy);
    test::LogCapture log;
    // The cookie goes out as a "Cookie:" line through CURLOPT_HTTPHEADER, and neither it nor the
    // proxy password is logged.
    client.Download(url, dest_.Path(), "", "", "k=v; a=b", 0);
    auto expected = common;
    expected.push_back({CURLOPT_HTTPHEADER, "Cookie: k=v; a=b"});
    expected.push_back({CURLOPT_PROXY, "127.0.0.1"});
    expected.push_back({CURLOPT_PROXYPORT, "1"});
    expected.push_back({CURLOPT_PROXYUSERNAME, "user"});
    expected.push_back({CURLOPT_PROXYPASSWORD, "secret"});
    EXPECT_EQ(client.sets, expected);
    EXPECT_TRUE(log.Contains("Using proxy 127.0.0.1:1"));
    EXPECT_FALSE(log.Contains("secret"));
    EXPECT_FALSE(log.Contains("k=v"));
  }
  // Credentials typed into the host field: libcurl is given them as they are, the log masks the
  // field from its start to its last '@' that a host follows, whatever it starts with (the field
  // has no scheme: "admin:/" is the start of a password).
  for (const auto& [host, shown] : {std::pair{"http://us er:pa\tss@127.0.0.1", "***:***@127.0.0.1"},
                                    std::pair{"us er:pa\tss@127.0.0.1", "***:***@127.0.0.1"},
                                    std::pair{"http://u:se cr#e/t?ss@127.0.0.1", "***:***@127.0.0.1"},
                                    std::pair{"u:se cr#e/t?ss@127.0.0.1", "***:***@127.0.0.1"},
                                    std::pair{"http:/u:se cr#e/t?ss@127.0.0.1", "***:***@127.0.0.1"},
                                    std::pair{"http:///u:se cr#e/t?ss@127.0.0.1", "***:***@127.0.0.1"},
                                    std::pair{"admin:/S3cr#ess@127.0.0.1", "***:***@127.0.0.1"}}) {
    // The host is given to CURLOPT_PROXY unchanged, and with empty username and password fields no
    // credential option is set.
    ProxyConfig proxy{host, 1, "", ""};
    RecordingCurlHttpClient client(install_.Path().string(), proxy);
    test::LogCapture log;
    client.Download(url, dest_.Path(), "", "", "", 0);
    auto expected = common;
    expected.push_back({CURLOPT_PROXY, proxy.host});
    expected.push_back({CURLOPT_PROXYPORT, "1"});
    EXPECT_EQ(client.sets, expected);
    EXPECT_TRUE(log.Contains(std::string("Using proxy ") + shown + ":1")) << log.Text();
    EXPECT_FALSE(log.Contains("ss@")) << log.Text();
  }
  {
    // No CA option without a bundle; a plain HTTP start may be redirected to HTTPS; port 0 is no
    // proxy; a user without password is no credential.
    TempFolder emptyInstall;
    // Port 0 means no proxy options at all. A user without a password sets the proxy but no
    // credentials. The empty install gives no CA option, and a plain HTTP start widens the
    // redirect protocols.
    for (const auto& proxy : {ProxyConfig{"127.0.0.1", 0, "u", "p"}, ProxyConfig{"127.0.0.1", 1, "u", ""}}) {
      RecordingCurlHttpClient client(emptyInstall.Path().string(), proxy);
      client.Download(http_->Url("/x"), dest_.Path(), "", "", "", 0);
      bool caSet = false, redirHttp = false, proxySet = false, credentials = false;
      for (const auto& s : client.sets) {
        caSet |= s.option == CURLOPT_CAINFO;
        redirHttp |= s.option == CURLOPT_REDIR_PROTOCOLS_STR && s.value == "http,https";
        proxySet |= s.option == CURLOPT_PROXY;
        credentials |= s.option == CURLOPT_PROXYUSERNAME || s.option == CURLOPT_PROXYPASSWORD;
      }
      EXPECT_FALSE(caSet);
      EXPECT_TRUE(redirHttp);
      EXPECT_EQ(proxySet, proxy.port != 0);
      EXPECT_FALSE(credentials);
    }
  }
  // The first request on the HTTPS server is the one from the first block, made without a cookie.
  const auto requests = https_->Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].Header("User-Agent").value_or(""), kUserAgent);
  EXPECT_EQ(requests[0].cookie, "");
}

TEST_F(CurlHttpClientDownloadTest, SavedFileIsNamedAndChecked) {
  const std::string body = "installer bytes";
  const std::string sha = test::Sha256Hex(body);
  https_->SetRoute("/files/tool.msi", ScriptedResponse::Ok(body));
  https_->SetRoute("/cd", ScriptedResponse::Ok(body, {{"Content-Disposition", "attachment; filename=\"setup.exe\"; size=15"}}));
  https_->SetRoute("/evil", ScriptedResponse::Ok(body, {{"Content-Disposition", "attachment; filename=\"../../evil.exe\""}}));
  https_->SetRoute("/dir/", ScriptedResponse::Ok(body));
  https_->SetRoute("/big", ScriptedResponse::Generated(3 * 1024 * 1024 + 7));

  struct Row {
    std::string path;
    std::string requestedName;
    std::string expectedSha;
    std::string expectedName;  // "<temp>": the generated name
    bool matches;
  };
  // Expected digests are compared without regard to case, as the upper-cased row shows. The
  // "../../evil.exe" disposition is refused, so the URL segment "evil" names the file. "/dir/" has
  // no usable segment and keeps its temp name. 3 MiB + 7 bytes spans many writes.
  const std::vector<Row> rows = {
      {"/files/tool.msi?v=1", "", sha, "tool.msi", true},
      {"/files/tool.msi", "", "", "tool.msi", false},
      {"/files/tool.msi", "", test::Sha256Hex("other"), "tool.msi", false},
      {"/files/tool.msi", "", [&] {
         std::string up = sha;
         for (auto& c : up) c = static_cast<char>(std::toupper(c));
         return up;
       }(),
       "tool.msi", true},
      {"/files/tool.msi", "wanted.exe", sha, "wanted.exe", true},
      {"/cd", "", sha, "setup.exe", true},
      {"/evil", "", sha, "evil", true},
      {"/dir/", "", sha, "<temp>", true},
      {"/big", "", test::GeneratedSha256(3 * 1024 * 1024 + 7), "big", true},
  };
  for (const auto& row : rows) {
    TempFolder dest;
    CurlHttpClient client(install_.Path().string(), std::nullopt);
    test::LogCapture log;
    const auto r = client.Download(https_->Url(row.path), dest.Path(), row.expectedSha, row.requestedName, "", 0);
    SCOPED_TRACE(row.path + " " + row.expectedName);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(r.sha256_matches, row.matches);
    // sha256 is reported only when an expected digest was given, and then it is the digest of the
    // saved file.
    EXPECT_EQ(r.sha256, row.expectedSha.empty() ? "" : test::Sha256Hex(ReadText(dest.Path() / r.file_name)));
    if (row.expectedName == "<temp>") {
      EXPECT_TRUE(std::regex_match(r.file_name, kTempNamePattern));
      EXPECT_TRUE(log.Contains("File downloaded as temp file " + (dest.Path() / r.file_name).string()));
    } else {
      EXPECT_EQ(r.file_name, row.expectedName);
      EXPECT_TRUE(log.Contains("Renaming downloaded file from "));
    }
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(FolderEntries(dest.Path()), std::vector<std::string>{r.file_name});
    // A mismatch logs the actual digest before the expected one.
    if (!row.matches && !row.expectedSha.empty()) {
      EXPECT_TRUE(log.Contains("Actual: " + r.sha256 + " Expected: "));
    }
    EXPECT_TRUE(log.Contains("libcurl SSL backend: OpenSSL/"));
    EXPECT_TRUE(log.Contains("HTTP response from " + https_->Url(row.path) + ": 200"));
  }
}

// Files of a folder that were read while a watch was on it.
class ReadWatch {
 public:
  // Watches the folder for reads (IN_ACCESS) and closes without writing, events that reading the
  // saved file back would raise. If inotify_init1 fails, fd_ is negative and Watching() reports
  // it.
  explicit ReadWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE);
  }
  ~ReadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  // ReadFiles reads the nonblocking descriptor until nothing is left, so it returns only events
  // already queued.
  bool Watching() const { return fd_ >= 0; }
  std::vector<std::string> ReadFiles() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[4096];
    // Events have variable length: a header followed by len bytes of name, so each step advances
    // by both. The alignas buffer makes the reinterpret_cast to inotify_event aligned.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events with no name concern the watched folder itself and are skipped.
        if (event->len > 0) names.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

TEST_F(CurlHttpClientDownloadTest, DigestIsTakenAsTheBodyArrives) {
  constexpr std::uint64_t kLarge = 20 * 1024 * 1024 + 3;  // more than may wait for the digest at once
  // 3 × 262144 + 1 = 786433 bytes: three whole 256 KiB units and one byte more.
  constexpr std::uint64_t kBlocks = 3 * 256 * 1024 + 1;
  https_->SetRoute("/large.bin", ScriptedResponse::Generated(kLarge));
  https_->SetRoute("/blocks.bin", ScriptedResponse::Generated(kBlocks));
  https_->SetRoute("/empty.bin", ScriptedResponse::Ok(""));
  struct Row {
    std::string path;
    std::uint64_t size;
    std::string expectedSha;
    bool matches;
  };
  // The third row expects the digest of one byte fewer, so it mismatches. An empty body still has
  // a digest, the SHA-256 of "".
  const std::vector<Row> rows = {
      {"/large.bin", kLarge, test::GeneratedSha256(kLarge), true},
      {"/blocks.bin", kBlocks, test::GeneratedSha256(kBlocks), true},
      {"/blocks.bin", kBlocks, test::GeneratedSha256(kBlocks - 1), false},
      {"/empty.bin", 0, test::Sha256Hex(""), true},
      {"/empty.bin", 0, test::Sha256Hex("x"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " " + row.expectedSha);
    TempFolder dest;
    ReadWatch watch(dest.Path());
    ASSERT_TRUE(watch.Watching());
    test::LogCapture log;
    CurlHttpClient client(install_.Path().string(), std::nullopt);
    const auto r = client.Download(https_->Url(row.path), dest.Path(), row.expectedSha, "", "", 0);
    const std::string name = row.path.substr(1);
    const fs::path saved = dest.Path() / name;
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.sha256_matches, row.matches);
    // The actual digest is reported whether or not it matches.
    EXPECT_EQ(r.sha256, test::GeneratedSha256(row.size));
    EXPECT_EQ(r.file_name, name);
    EXPECT_EQ(fs::file_size(saved), row.size);
    // A differing digest is reported and the file stays where it was put.
    EXPECT_EQ(FolderEntries(dest.Path()), std::vector<std::string>{name});
    EXPECT_EQ(log.Contains("The file " + saved.string() +
                           " has been downloaded with a different hash than expected. Actual: " + r.sha256 +
                           " Expected: " + row.expectedSha),
              !row.matches);
    // The saved file was not read back for its digest.
    EXPECT_EQ(watch.ReadFiles(), std::vector<std::string>{});
  }
}

TEST_F(CurlHttpClientDownloadTest, FailuresLeaveNothingBehind) {
  https_->SetRoute("/missing", ScriptedResponse::Status(404, "<html>not here</html>"));
  https_->SetRoute("/partial", ScriptedResponse::Status(206, "part"));
  https_->SetRoute("/empty", ScriptedResponse::Status(204));
  auto cut = ScriptedResponse::Generated(1 << 20);
  cut.cutAfter = 1000;
  https_->SetRoute("/cut", cut);
  https_->SetRoute("/tohttp", ScriptedResponse::Redirect(http_->Url("/file.exe")));
  https_->SetRoute("/loop", ScriptedResponse::Redirect("/loop"));
  http_->SetRoute("/file.exe", ScriptedResponse::Ok("plain"));

  struct Row {
    std::string url;
    long code;
    std::string logged;
  };
  // Status codes other than 200 (404, 206, 204) keep their code. The cut body (1000 of 1 MiB)
  // gives libcurl's partial-file 18 with code 0. An HTTPS-to-HTTP redirect and the ftp and file
  // schemes give 1 (unsupported protocol), and the endless redirect gives 47. Every case leaves
  // the folder empty.
  const std::vector<Row> rows = {
      {https_->Url("/missing"), 404, "Unexpected HTTP response code 404 for "},
      {https_->Url("/partial"), 206, "Unexpected HTTP response code 206 for "},
      {https_->Url("/empty"), 204, "Unexpected HTTP response code 204 for "},
      {https_->Url("/cut"), 0, ", res: 18, "},
      {https_->Url("/tohttp"), 0, ", res: 1, "},
      {https_->Url("/loop"), 0, ", res: 47, "},
      {"ftp://127.0.0.1:1/file.exe", 0, ", res: 1, "},
      {"file:///etc/hostname", 0, ", res: 1, "},
  };
  for (const auto& row : rows) {
    TempFolder dest;
    test::LogCapture log;
    CurlHttpClient client(install_.Path().string(), std::nullopt);
    // The expected digest "00" cannot match, so a hash mismatch is never the reason a row fails.
    const auto r = client.Download(row.url, dest.Path(), "00", "", "", 0);
    SCOPED_TRACE(row.url);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.http_code, row.code);
    EXPECT_EQ(r.file_name, "");
    EXPECT_EQ(r.sha256, "");
    EXPECT_TRUE(log.Contains(row.logged)) << log.Text();
    EXPECT_TRUE(FolderEntries(dest.Path()).empty());
  }
  EXPECT_TRUE(http_->Requests().empty()) << "HTTPS must never continue over HTTP";

  // No destination folder: nothing is fetched.
  test::LogCapture log;
  CurlHttpClient client(install_.Path().string(), std::nullopt);
  // Without a destination folder the temp file cannot be opened, so the result stays
  // default-constructed and the log quotes OpenTempFile's error.
  const auto none = client.Download(https_->Url("/missing"), dest_.Path() / "nope", "", "", "", 0);
  EXPECT_EQ(none, FileDownloadResult{});
  EXPECT_TRUE(log.Contains("Could not get a handle to write to the download destination at " +
                           (dest_.Path() / "nope").string() + ", aborting. Reason: The folder given"));
}

// An existing file at the final name is deleted and replaced, with a log line.
TEST_F(CurlHttpClientDownloadTest, ExistingEntriesAtTheFinalName) {
  https_->SetRoute("/tool.msi", ScriptedResponse::Ok("new"));
  {
    test::WritePem(dest_.Path() / "tool.msi", "old");
    test::LogCapture log;
    const auto r = Fetch(https_->Url("/tool.msi"));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(ReadText(dest_.Path() / "tool.msi"), "new");
    EXPECT_TRUE(log.Contains("File " + (dest_.Path() / "tool.msi").string() + " already exists, deleting it"));
  }
  {
    // A non-empty folder at the final name cannot be deleted. The download fails with code 200 and
    // the name filled in, and the folder stays while the temp file is removed.
    TempFolder dest;
    test::WritePem(dest.Path() / "tool.msi" / "inside", "x");
    test::LogCapture log;
    CurlHttpClient client(install_.Path().string(), std::nullopt);
    const auto r = client.Download(https_->Url("/tool.msi"), dest.Path(), "", "", "", 0);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.file_name, "tool.msi");
    EXPECT_TRUE(log.Contains("Failed to delete existing file " + (dest.Path() / "tool.msi").string() + ": "));
    EXPECT_EQ(FolderEntries(dest.Path()), std::vector<std::string>{"tool.msi"});
  }
}

// Redirect rules. The cookie is sent again on a same-host redirect but not to 127.0.0.2. Without a
// disposition the name comes from the URL asked for. A cross-host final response names the file by
// its own disposition, and a disposition on the 307 redirect itself is ignored.
TEST_F(CurlHttpClientDownloadTest, RedirectsKeepTheCookieToItsHost) {
  auto other = std::make_unique<TestHttpServer>(TestHttpServer::Options::Https(pki_.server, "127.0.0.2"));
  other->SetRoute("/final.bin", ScriptedResponse::Ok("moved", {{"Content-Disposition", "attachment; filename=real.exe"}}));
  https_->SetRoute("/final.bin", ScriptedResponse::Ok("same host"));
  https_->SetRoute("/same", ScriptedResponse::Redirect("/final.bin", 301));
  https_->SetRoute("/other", ScriptedResponse::Redirect(other->Url("/final.bin")));
  auto namedRedirect = ScriptedResponse::Redirect("/final.bin", 307);
  namedRedirect.headers.emplace_back("Content-Disposition", "attachment; filename=from-redirect.exe");
  https_->SetRoute("/named", namedRedirect);

  // Two requests: the redirect and the final one, with the cookie on both.
  auto same = Fetch(https_->Url("/same"), "", "", "session=abc");
  EXPECT_TRUE(same.success);
  EXPECT_EQ(same.file_name, "same");  // the URL rule reads the URL asked for
  auto requests = https_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].cookie, "session=abc");

  auto moved = Fetch(https_->Url("/other"), test::Sha256Hex("moved"), "", "session=abc");
  EXPECT_TRUE(moved.success);
  EXPECT_EQ(moved.file_name, "real.exe");  // named by the final response
  EXPECT_TRUE(moved.sha256_matches);
  ASSERT_EQ(other->Requests().size(), 1u);
  EXPECT_EQ(other->Requests()[0].cookie, "");
  EXPECT_EQ(https_->Requests().back().cookie, "session=abc");

  // A name on a redirect response is not the file's name.
  auto named = Fetch(https_->Url("/named"));
  EXPECT_TRUE(named.success);
  EXPECT_EQ(named.file_name, "named");

  test::LogCapture log;
  // A cookie holding CRLF is refused before any request. Nothing of it is logged, and the folder
  // keeps only the three earlier files.
  auto refused = Fetch(https_->Url("/same"), "", "", "a=1\r\nX-Evil: 1");
  EXPECT_FALSE(refused.success);
  EXPECT_TRUE(FolderEntries(dest_.Path()) == (std::vector<std::string>{"named", "real.exe", "same"}));
  EXPECT_FALSE(log.Contains("X-Evil"));
}

// An installer URL whose password holds blanks, '#', '?' or '/' before its '@' is masked whole in
// every line that shows it, libcurl's error text included.
TEST_F(CurlHttpClientDownloadTest, AFailedUrlIsLoggedWithoutItsCredentials) {
  // Three spellings of the same URL, with a scheme, without one and with a single slash, are each
  // masked up to the '@' before the host.
  for (const std::string url : {"http://u:se cr#e/t?ss@127.0.0.1:1/a.exe", "u:se cr#e/t?ss@127.0.0.1:1/a.exe",
                                "http:/u:se cr#e/t?ss@127.0.0.1:1/a.exe"}) {
    test::LogCapture log;
    EXPECT_FALSE(Fetch(url).success) << url;
    EXPECT_TRUE(log.Contains("Failed to download from ")) << log.Text();
    EXPECT_TRUE(log.Contains("***:***@127.0.0.1:1/a.exe, res: ")) << log.Text();
    EXPECT_FALSE(log.Contains("se cr")) << log.Text();
    EXPECT_FALSE(log.Contains("t?ss")) << log.Text();
  }
}

TEST_F(CurlHttpClientDownloadTest, UntrustedServerIsDiagnosed) {
  const auto stranger = test::TestPki::Make("Unknown Test CA");
  TestHttpServer bad(TestHttpServer::Options::Https(stranger.server, "127.0.0.1"));
  bad.SetRoute("/a.exe", ScriptedResponse::Ok("x"));
  test::LogCapture log;
  const auto r = Fetch(bad.Url("/a.exe"));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(bad.Requests().empty());
  EXPECT_TRUE(log.Contains("Failed to download from " + bad.Url("/a.exe") + ", res: 60, "));
  // The chain the server presented, although the handshake never completed.
  const std::string text = log.Text();
  // The chain section runs from its heading to the "SSL Diagnostics: " heading that follows it.
  const auto infoAt = text.find("Peer certificate info: ");
  ASSERT_NE(infoAt, std::string::npos) << text;
  const std::string info = text.substr(infoAt, text.find("SSL Diagnostics: ", infoAt) - infoAt);
  // Dates are matched by shape (month abbreviation, day, time, a year starting 20, GMT), because
  // the certificates are made when the test runs.
  const std::string date = "[A-Z][a-z]{2} +[0-9]+ [0-9:]{8} 20[0-9]{2} GMT\n";
  const std::vector<std::string> patterns = {"\n\\[cert\\]\\[chain index=0\\]\n",
                                             "\n  Subject: [^\n]*CN = localhost\n",
                                             "\n  Issuer: [^\n]*CN = Unknown Test CA\n",
                                             "\n  Start date: " + date,
                                             "\n  Expire date: " + date};
  for (const auto& expected : patterns) {
    EXPECT_TRUE(std::regex_search(info, std::regex(expected))) << expected << " in\n" << info;
  }
  EXPECT_TRUE(log.Contains("SSL Diagnostics: "));
  EXPECT_TRUE(log.Contains("CAfile: " + (install_.Path() / "curl-ca-bundle.crt").string()));
  EXPECT_TRUE(log.Contains("SSL certificate problem"));
  EXPECT_TRUE(FolderEntries(dest_.Path()).empty());

  // A refused connection is no certificate problem.
  const std::string closedUrl = "https://127.0.0.1:" + std::to_string(bad.Port()) + "/a.exe";
  // Once stopped, the port refuses connections: code 7, and no chain is logged.
  bad.Stop();
  test::LogCapture refused;
  EXPECT_FALSE(Fetch(closedUrl).success);
  EXPECT_TRUE(refused.Contains(", res: 7, "));
  EXPECT_FALSE(refused.Contains("Peer certificate info"));

  // A bundle under the agent's own name is used as well; the host name is checked.
  TempFolder agentInstall;
  // Here only the second bundle name exists, and it is used.
  test::WritePem(agentInstall.Path() / "keltormm-curl-ca-bundle.crt", pki_.ca.certPem);
  https_->SetRoute("/ok.exe", ScriptedResponse::Ok("ok"));
  CurlHttpClient client(agentInstall.Path().string(), std::nullopt);
  EXPECT_TRUE(client.Download(https_->Url("/ok.exe", "localhost"), dest_.Path(), "", "", "", 0).success);
  // Signed by the trusted CA but naming only elsewhere.test, so the host-name check fails although
  // the chain verifies.
  const auto wrongName = test::MakeServerCertificate(pki_.ca, "elsewhere", {.dns = {"elsewhere.test"}, .ips = {}});
  TestHttpServer misnamed(TestHttpServer::Options::Https(wrongName, "127.0.0.1"));
  misnamed.SetRoute("/ok.exe", ScriptedResponse::Ok("ok"));
  EXPECT_FALSE(client.Download(misnamed.Url("/ok.exe"), dest_.Path(), "", "", "", 0).success);
}

TEST_F(CurlHttpClientDownloadTest, AFailedWriteFailsTheDownload) {
  using hashing_file_writer::kBlockSize;
  using hashing_file_writer::kMaxQueuedBytes;
  // Files of this process may not grow past the limit (writes past it fail with EFBIG, as on a
  // full disk); it sits a quarter block into a block, and at least a block above the log.
  std::error_code ec;
  const std::uintmax_t logSize = fs::file_size(test::LogCapture::LogFile(), ec);
  // With block size B and an empty log: limit = 2B + B/4. Row two's size is 2B + B/2, so two whole
  // blocks fit and only the final half block crosses the limit.
  const std::uintmax_t limit = ((ec ? 0 : logSize) / kBlockSize + 2) * kBlockSize + kBlockSize / 4;
  struct Row {
    const char* when;
    std::uintmax_t size;
    bool transferStopped;  // the transfer is cut (res 23) instead of ending before the failure shows
  };
  // Row one: kMaxQueuedBytes plus two blocks past the limit make the failure visible mid-transfer,
  // so libcurl stops with 23 and code 0. Row two fails only after the transfer ended with 200.
  // Either way the write error is logged exactly once.
  const std::vector<Row> rows = {
      // More bytes beyond the failing block than the writer may hold waiting: the transfer
      // cannot end before the failure is seen, however the threads are scheduled.
      {"while the body arrives", limit + kMaxQueuedBytes + 2 * kBlockSize, true},
      // Only the last, partial block crosses the limit: it is written after the transfer ended.
      {"in the final drain", limit / kBlockSize * kBlockSize + kBlockSize / 2, false},
  };
  for (const auto& row : rows) {
    https_->SetRoute("/setup.exe", ScriptedResponse::Generated(row.size));
    test::LogCapture log;
    FileDownloadResult r;
    {
      // The limit is lifted when this scope ends, before the checks read the log and the folder.
      test::FileSizeLimit limited(limit);
      r = Fetch(https_->Url("/setup.exe"), test::GeneratedSha256(row.size));
    }
    EXPECT_FALSE(r.success) << row.when;
    EXPECT_EQ(r.http_code, row.transferStopped ? 0 : 200) << row.when;
    EXPECT_EQ(log.Count("Failed to write download data (errno: " + std::to_string(EFBIG) + ")"), 1)
        << row.when << log.Text();
    EXPECT_EQ(log.Contains(", res: 23, "), row.transferStopped) << row.when;
    // Neither the short file nor its temporary name stays.
    EXPECT_TRUE(FolderEntries(dest_.Path()).empty()) << row.when;
  }
}

// The low-speed limit scaled down to 1000 B/s held for 1 s, so a stall shows in seconds; the
// real client keeps its own values.
class QuickLowSpeedClient : public CurlHttpClient {
 public:
  using CurlHttpClient::CurlHttpClient;

 protected:
  // Only the two low-speed options are replaced; every other option passes through unchanged.
  CURLcode SetOption(CURL* handle, CURLoption option, OptionValue value) override {
    if (option == CURLOPT_LOW_SPEED_LIMIT) value = 1000L;
    if (option == CURLOPT_LOW_SPEED_TIME) value = 1L;
    return CurlHttpClient::SetOption(handle, option, value);
  }
};

// Silence for 3 s, 1000 bytes then a 3 s pause, and 10 bytes every 500 ms (20 B/s for 5 s) each
// stay under 1000 B/s for a whole second, so each ends in CURLE_OPERATION_TIMEDOUT.
TEST_F(CurlHttpClientDownloadTest, AStalledOrTricklingServerIsGivenUp) {
  // Each would end on its own within seconds; without the limit they would be waited out.
  auto stallAfterSomeBytes = ScriptedResponse::Generated(3000);
  stallAfterSomeBytes.slowChunk = 1000;
  stallAfterSomeBytes.slowDelay = std::chrono::seconds(3);
  auto trickle = ScriptedResponse::Generated(100);
  trickle.slowChunk = 10;
  trickle.slowDelay = std::chrono::milliseconds(500);  // 20 B/s
  https_->SetRoute("/some", stallAfterSomeBytes);
  https_->SetRoute("/trickle", trickle);
  https_->SetInterceptor([](const test::RecordedRequest& request) -> std::optional<ScriptedResponse> {
    if (request.target != "/silent") return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // nothing at all, not even the status line
    return ScriptedResponse::Ok("late");
  });
  // An interceptor that returns nullopt lets the routes answer /some and /trickle as set.
  for (const std::string path : {"/silent", "/some", "/trickle"}) {
    TempFolder dest;
    test::LogCapture log;
    QuickLowSpeedClient client(install_.Path().string(), std::nullopt);
    const auto r = client.Download(https_->Url(path), dest.Path(), "", "", "", 0);
    EXPECT_FALSE(r.success) << path;
    EXPECT_TRUE(log.Contains(fmt::format(", res: {}, ", static_cast<int>(CURLE_OPERATION_TIMEDOUT))))
        << path << log.Text();
    EXPECT_TRUE(FolderEntries(dest.Path()).empty()) << path;
  }
}

// 8 KiB every 100 ms is about 80 KiB/s, well above the real 4096 B/s floor, so the body arrives
// whole in about 0.8 s.
TEST_F(CurlHttpClientDownloadTest, SlowBodyArrivesWhole) {
  auto slow = ScriptedResponse::Generated(64 * 1024);
  slow.slowChunk = 8 * 1024;
  slow.slowDelay = std::chrono::milliseconds(100);
  https_->SetRoute("/slow.bin", slow);
  const auto r = Fetch(https_->Url("/slow.bin"), test::GeneratedSha256(64 * 1024));
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.sha256_matches);
}

TEST_F(CurlHttpClientDownloadTest, ThroughAnAuthenticatingProxy) {
  // Needs a local forward proxy program; the test is skipped when it is missing.
  if (!test::TestForwardProxy::Available()) GTEST_SKIP() << "tinyproxy is not installed";
  TempFolder work;
  test::TestForwardProxy proxy(work.Path(), "halvo", "pr0xy-pass");
  https_->SetRoute("/p.msi", ScriptedResponse::Ok("via proxy", {{"Content-Disposition", "attachment; filename=p2.msi"}}));
  http_->SetRoute("/h.msi", ScriptedResponse::Ok("plain via proxy"));

  // HTTPS goes through a tunnel, so the name comes from the response inside it; plain HTTP is
  // forwarded by the proxy. The cookie reaches both servers.
  const std::vector<std::pair<std::string, std::string>> fetches = {
      {https_->Url("/p.msi"), "p2.msi"},  // named by the response inside the tunnel
      {http_->Url("/h.msi"), "h.msi"}};
  for (const auto& [url, name] : fetches) {
    TempFolder dest;
    test::LogCapture log;
    CurlHttpClient client(install_.Path().string(), ProxyConfig{proxy.Host(), proxy.Port(), "halvo", "pr0xy-pass"});
    const auto r = client.Download(url, dest.Path(), "", "", "c=1", 0);
    EXPECT_TRUE(r.success) << url << "\n" << log.Text() << proxy.Log();
    EXPECT_EQ(r.file_name, name);
    EXPECT_TRUE(log.Contains("Using proxy 127.0.0.1:" + std::to_string(proxy.Port())));
    EXPECT_FALSE(log.Contains("pr0xy-pass"));
  }
  // The HTTP server sees the origin path, not the absolute URL sent to the proxy.
  EXPECT_EQ(http_->Requests().at(0).target, "/h.msi");
  EXPECT_EQ(http_->Requests().at(0).cookie, "c=1");
  EXPECT_EQ(https_->Requests().at(0).cookie, "c=1");

  // The same credentials typed into the host field are used as well, and are never logged.
  {
    TempFolder dest;
    test::LogCapture log;
    CurlHttpClient client(install_.Path().string(),
                          ProxyConfig{"http://halvo:pr0xy-pass@" + proxy.Host(), proxy.Port(), "", ""});
    EXPECT_TRUE(client.Download(http_->Url("/h.msi"), dest.Path(), "", "", "", 0).success) << log.Text();
    EXPECT_TRUE(log.Contains("Using proxy ***:***@127.0.0.1:" + std::to_string(proxy.Port()))) << log.Text();
    EXPECT_FALSE(log.Contains("pr0xy-pass"));
  }

  // A wrong password is refused by the proxy: no success, no file.
  CurlHttpClient wrong(install_.Path().string(), ProxyConfig{proxy.Host(), proxy.Port(), "halvo", "bad"});
  const auto denied = wrong.Download(http_->Url("/h.msi"), dest_.Path(), "", "", "", 0);
  EXPECT_FALSE(denied.success);
  EXPECT_TRUE(denied.http_code == 407 || denied.http_code == 401) << denied.http_code;  // tinyproxy answers 401
  EXPECT_TRUE(FolderEntries(dest_.Path()).empty());
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

// Claims every byte, so curl_easy_perform does not fail on the body.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// CertificateChainSummary gives one block per certificate from chain index 0, with subject, issuer
// and both dates, and leaves out signature and raw certificate fields.
TEST(CurlHttpClientTlsChain, SummaryListsSubjectIssuerAndDatesPerCertificate) {
  const auto pki = test::TestPki::Make("Chain Test CA");
  test::TestHttpServer server(TestHttpServer::Options::Https(pki.server, "127.0.0.1"));
  server.SetRoute("/", test::ScriptedResponse::Ok("x"));
  // The process id in the name keeps concurrent test processes from sharing the file.
  const auto caFile = test::WritePem(fs::temp_directory_path() / ("halvo-chain-" + std::to_string(::getpid()) + ".pem"),
                                     pki.ca.certPem);

  CURL* h = curl_easy_init();
  {
    // Nothing received yet: no certificate, no text.
    test::LogCapture log;
    // On a handle that has made no transfer the summary is empty and nothing is logged.
    EXPECT_EQ(curl_http_client::CertificateChainSummary(h), "");
    EXPECT_FALSE(log.Contains("No certificate info available"));
  }
  curl_easy_setopt(h, CURLOPT_URL, server.Url("/").c_str());
  // NOPROXY "*" sends the request directly, because these tests have no fixture clearing the proxy
  // variables.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  const std::string summary = curl_http_client::CertificateChainSummary(h);
  curl_easy_cleanup(h);
  fs::remove(caFile);

  ASSERT_TRUE(summary.starts_with("\n[cert][chain index=0]\n  Subject:")) << summary;
  EXPECT_NE(summary.find("CN = localhost"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  Issuer:"), std::string::npos);
  EXPECT_NE(summary.find("Chain Test CA"), std::string::npos);
  EXPECT_NE(summary.find("  Start date:"), std::string::npos);
  EXPECT_NE(summary.find("  Expire date:"), std::string::npos);
  EXPECT_EQ(summary.find("Signature"), std::string::npos);
  EXPECT_EQ(summary.find("Cert:"), std::string::npos);
}

// The TLS context hook installs the verify callback: the chain an untrusted server presents is
// captured although the handshake fails, and the verification still fails.
TEST(CurlHttpClientTlsChain, TheVerifyCallbackCapturesTheChainOfAnUntrustedServer) {
  const auto trusted = test::TestPki::Make("Trusted Test CA");
  const auto stranger = test::TestPki::Make("Unknown Test CA");
  test::TestHttpServer server(TestHttpServer::Options::Https(stranger.server, "127.0.0.1"));
  server.SetRoute("/", test::ScriptedResponse::Ok("x"));
  const auto caFile = test::WritePem(
      fs::temp_directory_path() / ("halvo-verify-" + std::to_string(::getpid()) + ".pem"), trusted.ca.certPem);

  // Preset text that must be gone afterwards: the callback replaces the string rather than
  // appending to it.
  std::string chain = "left from an earlier handshake";
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, server.Url("/").c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  // CapturePeerChain is installed as the TLS context hook with &chain as its data, and fills the
  // string during the handshake.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &curl_http_client::CapturePeerChain);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&chain));
  const CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  fs::remove(caFile);

  EXPECT_EQ(code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_TRUE(server.Requests().empty());
  ASSERT_TRUE(chain.starts_with("\n[cert][chain index=0]\n  Subject: ")) << chain;
  EXPECT_NE(chain.find("CN = localhost\n  Issuer: "), std::string::npos) << chain;
  EXPECT_NE(chain.find("CN = Unknown Test CA\n  Start date: "), std::string::npos) << chain;
  EXPECT_NE(chain.find("\n  Expire date: "), std::string::npos) << chain;
}

}  // namespace
}  // namespace halvo
