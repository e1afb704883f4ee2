// The scripted loopback server behaves as the download tests rely on: it records requests as
// sent, answers from its script over HTTP and HTTPS, and its certificates verify (or fail to)
// exactly as a real server's would.
#include "http_server/test_http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace halvo::test {
namespace {

struct Fetch {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A plain libcurl fetch; caFile / pin empty: not set.
Fetch Get(const std::string& url, const std::string& caFile = {}, const std::string& pin = {},
          curl_slist* headers = nullptr, const std::string& range = {}) {
  Fetch f;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (!pin.empty()) {
    curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_COOKIE, "a=1; b=2");
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

class TestHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("halvo-srv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TestHttpServerTest, RecordsRequestsAndAnswersFromItsScript) {
  TestHttpServer server(TestHttpServer::Options::Http());
  server.SetRoute("/a.txt", ScriptedResponse::Ok("hello", {{"X-One", "1"}}));
  server.SetRoute("/gen", ScriptedResponse::Generated(100000));
  server.SetRoute("/cut", [] {
    auto r = ScriptedResponse::Generated(100000);
    r.cutAfter = 1000;
    return r;
  }());

  curl_slist* headers = curl_slist_append(nullptr, "url: http://vendor/x.msi");
  headers = curl_slist_append(headers, "sha: abc");
  Fetch ok = Get(server.Url("/a.txt?q=1"), {}, {}, headers);
  curl_slist_free_all(headers);
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");

  Fetch gen = Get(server.Url("/gen"));
  EXPECT_EQ(gen.body.size(), 100000u);
  EXPECT_EQ(Sha256Hex(gen.body), GeneratedSha256(100000));
  EXPECT_EQ(static_cast<unsigned char>(gen.body[70000]), GeneratedByte(70000));

  Fetch part = Get(server.Url("/gen"), {}, {}, nullptr, "99000-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, gen.body.substr(99000));

  Fetch cut = Get(server.Url("/cut"));
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body.size(), 1000u);

  Fetch missing = Get(server.Url("/nothing"));
  EXPECT_EQ(missing.status, 404);

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].requestLine, "GET /a.txt?q=1 HTTP/1.1");
  EXPECT_EQ(requests[0].host, "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(requests[0].cookie, "a=1; b=2");
  std::vector<std::string> names;
  for (const auto& [k, v] : requests[0].headers) names.push_back(k);
  // Custom lines keep their order among the others.
  auto url = std::find(names.begin(), names.end(), "url");
  auto sha = std::find(names.begin(), names.end(), "sha");
  ASSERT_NE(url, names.end());
  ASSERT_NE(sha, names.end());
  EXPECT_LT(url, sha);
  EXPECT_EQ(requests[0].Header("URL").value_or(""), "http://vendor/x.msi");
}

TEST_F(TestHttpServerTest, CertificatesVerifyAgainstTheirCaAndPinOnly) {
  const TestPki pki = TestPki::Make();
  const TestPki other = TestPki::Make("Unknown CA");
  const auto caFile = WritePem(dir_ / "ca.pem", pki.ca.certPem);
  TestHttpServer vendor(TestHttpServer::Options::Https(pki.server, "127.0.0.1"));
  TestHttpServer stranger(TestHttpServer::Options::Https(other.server, "127.0.0.1"));
  vendor.SetRoute("/f", ScriptedResponse::Ok("tls"));
  stranger.SetRoute("/f", ScriptedResponse::Ok("tls"));

  EXPECT_EQ(Get(vendor.Url("/f"), caFile.string()).body, "tls");
  EXPECT_EQ(Get(vendor.Url("/f", "localhost"), caFile.string()).body, "tls");
  EXPECT_EQ(Get(stranger.Url("/f"), caFile.string()).code, CURLE_PEER_FAILED_VERIFICATION);

  const PemIdentity node = MakeSelfSignedCertificate("cache node");
  const PemIdentity second = MakeSelfSignedCertificate("cache node");
  TestHttpServer cacheNode(TestHttpServer::Options::Https(node, "127.0.0.2"));
  cacheNode.SetRoute("/", ScriptedResponse::Ok("node"));
  EXPECT_EQ(SpkiSha256Base64(node.certPem), SpkiSha256Base64(node.keyPem));
  EXPECT_EQ(Get(cacheNode.Url("/"), {}, "sha256//" + SpkiSha256Base64(node.certPem)).body, "node");
  EXPECT_EQ(Get(cacheNode.Url("/"), {}, "sha256//" + SpkiSha256Base64(second.certPem)).code,
            CURLE_SSL_PINNEDPUBKEYNOTMATCH);
}

TEST_F(TestHttpServerTest, StopsPromptlyDuringASlowBodyAndRefusesOtherAddresses) {
  auto server = std::make_unique<TestHttpServer>(TestHttpServer::Options::Http());
  auto slow = ScriptedResponse::Generated(1 << 20);
  slow.slowDelay = std::chrono::milliseconds(200);
  server->SetRoute("/slow", slow);
  std::thread client([url = server->Url("/slow")] { Get(url); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  EXPECT_THROW(TestHttpServer(TestHttpServer::Options::Http("0.0.0.0")), std::invalid_argument);
}

}  // namespace
}  // namespace halvo::test
