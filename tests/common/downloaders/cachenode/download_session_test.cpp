// The cache-node download against real HTTPS listeners on loopback addresses.
#include "common/downloaders/cachenode/download_session.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/downloaders/cachenode/listener_session.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace cachenode {
namespace {

namespace fs = std::filesystem;
using halvo::test::FileSizeLimit;
using halvo::test::HeaderList;
using halvo::test::LogCapture;
using halvo::test::MakeSelfSignedCertificate;
using halvo::test::PemIdentity;
using halvo::test::ReadText;
using halvo::test::RecordedRequest;
using halvo::test::ScriptedResponse;
using halvo::test::Sha256Hex;
using halvo::test::SpkiSha256Base64;
using halvo::test::TestHttpServer;

// The node receives this address in its "url" protocol line. The tests never contact it directly.
constexpr const char* kVendorUrl = "https://vendor.example/files/setup.exe?v=2";
// The body carries non-printable bytes, so file and digest comparisons are byte-exact.
const std::string kBody = "installer bytes \x01\x02\x03 and more";

// The digest is sent upper-cased so the tests show a case-insensitive match: the 220 test still
// expects kShaMatched, and the header keeps the upper case.
std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A cache node: a self-signed HTTPS server that answers every request from one script.
struct Node {
  // Each node gets its own self-signed identity, so each node's pin differs from every other key.
  explicit Node(const std::string& address)
      : identity(MakeSelfSignedCertificate("cache node " + address)),
        server(TestHttpServer::Options{.address = address, .tls = identity}) {}
  // Replaces any earlier script. Every request, redirected ones included, receives the same copied
  // response.
  void Answer(ScriptedResponse response) {
    server.SetInterceptor([response](const RecordedRequest&) { return std::optional<ScriptedResponse>(response); });
  }
  // The pin is "sha256//" followed by the base64 digest of the certificate's public key.
  std::string Pin() const { return "sha256//" + SpkiSha256Base64(identity.certPem); }
  // With first set, SetListener restarts the list; otherwise AddListener appends. Registering
  // first_ with true and second_ with false therefore fixes the order. The final 0 passes no node
  // bandwidth.
  void Register(bool first, std::string pin = {}) const {
    if (pin.empty()) pin = Pin();
    (first ? SetListener : AddListener)(server.Address(), server.Port(), pin, 0);
  }

  PemIdentity identity;
  TestHttpServer server;
};

class CacheNodeDownloadTest : public testing::Test {
 protected:
  // The CA file and transfer limits are process-wide, so each test starts and ends with none set
  // and default limits.
  void SetUp() override { SetCertificateAuthorityFile({}); }
  void TearDown() override {
    SetCertificateAuthorityFile({});
    TransferLimits::Set(TransferLimits{});
  }

  // Every download goes to the same vendor URL and destination. Only the digest, the force flag
  // and the cookie vary; the other three flags stay false.
  DownloadResult Fetch(const std::string& sha = {}, bool forceIfSha = false, const std::string& cookie = {}) {
    return DownloadFromListeners(kVendorUrl, sha, Destination(), false, forceIfSha, false, cookie);
  }
  std::string Destination() const { return (folder_.Path() / "setup.exe").string(); }
  // ".tmp" is the accumulating body file and ".tmp.tmp" the file written at close. A finished or
  // failed fetch must leave neither behind.
  bool LeftoversGone() const {
    return !fs::exists(Destination() + ".tmp") && !fs::exists(Destination() + ".tmp.tmp");
  }

  halvo::test::TempFolder folder_;
  // Distinct loopback addresses let log lines and skipped-node messages name each node apart.
  Node first_{"127.0.0.2"};
  Node second_{"127.0.0.3"};
};

TEST(CacheNodeRegistryTest, WithoutListenersNothingIsContacted) {
  // The list is process-wide and cannot be emptied; only a process that registered
  // nothing yet (each test runs alone under ctest) shows the empty case.
  if (!Listeners().empty()) GTEST_SKIP() << "listeners were registered earlier in this process";
  halvo::test::TempFolder folder;
  LogCapture log;
  const auto result = DownloadFromListeners(kVendorUrl, "", (folder.Path() / "a.exe").string(), false, false, false, "");
  // Without listeners the call ends at once with code -11 and a not-checked digest status.
  EXPECT_EQ(result.code, -11);
  EXPECT_EQ(result.message, "No addresses have been provided");
  EXPECT_EQ(result.shaValidation, kShaNotChecked);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(log.Count("No addresses have been provided"), 1);
  // Not even a temporary file is created.
  EXPECT_TRUE(fs::is_empty(folder.Path()));
}

TEST_F(CacheNodeDownloadTest, ARedirectAwayFromHttpsIsNotFollowed) {
  TestHttpServer plain(TestHttpServer::Options::Http("127.0.0.1"));
  plain.SetRoute("/", ScriptedResponse::Ok(kBody));
  // The redirect points at a plain-HTTP server. That server must see no request, so the scheme
  // change stops the transfer.
  first_.Answer(ScriptedResponse::Redirect(plain.Url("/")));
  first_.Register(true);
  const auto result = Fetch();
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_FALSE(fs::exists(Destination()));
}

TEST_F(CacheNodeDownloadTest, ADeliveredFileIsVerifiedAndPlacedAndTheRequestCarriesTheProtocolLines) {
  first_.Answer(ScriptedResponse::Ok(kBody));
  first_.Register(true);
  std::ofstream(Destination()) << "an older installer";  // replaced by the rename
  LogCapture log;
  // Passing forceIfSha as true must show up as the "forceUpdateIfSHA: 1" line below.
  const auto result = Fetch(Upper(Sha256Hex(kBody)), true, "session=abc123");

  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.code, 200);
  EXPECT_EQ(result.shaValidation, kShaMatched);
  EXPECT_EQ(ReadText(Destination()), kBody);
  EXPECT_TRUE(LeftoversGone());
  EXPECT_TRUE(log.Contains("SHA: Ok"));
  EXPECT_TRUE(log.Contains(fmt::format("Trying cacheListener at '127.0.0.2:{}'", first_.server.Port())));
  EXPECT_FALSE(log.Contains("abc123")) << "cookies never reach the log";

  const auto requests = first_.server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& request = requests[0];
  EXPECT_EQ(request.requestLine, "GET / HTTP/1.1");
  EXPECT_EQ(request.host, fmt::format("127.0.0.2:{}", first_.server.Port()));
  EXPECT_EQ(request.cookie, "session=abc123");
  std::vector<std::string> protocolLines;
  // Only the protocol headers are kept. The expected list has no "update" line, so one sent while
  // its flag is false would fail the comparison.
  for (const auto& [name, value] : request.headers) {
    if (name == "url" || name == "sha" || name.starts_with("force") || name.starts_with("update")) {
      protocolLines.push_back(name + ": " + value);
    }
  }
  EXPECT_EQ(protocolLines, (std::vector<std::string>{std::string("url: ") + kVendorUrl,
                                                      "sha: " + Upper(Sha256Hex(kBody)), "forceUpdateIfSHA: 1"}));
}

TEST_F(CacheNodeDownloadTest, AFailingNodeHandsOverToTheNextOne) {
  struct Row {
    const char* why;
    ScriptedResponse firstAnswer;
    std::string sha;
    int code;         // the first node's result, as the skipping line shows it
    std::string message;  // its message, or the start of it
  };
  // 200000 bytes are announced but the connection drops after 70000, which makes libcurl report a
  // failed transfer.
  ScriptedResponse cut = ScriptedResponse::Ok(std::string(200000, 'x'));
  cut.cutAfter = 70000;
  // A short printable 404 text is shown in the skipping line. Long or binary text is replaced by
  // an empty message.
  const Row rows[] = {
      {"404 with a short text", ScriptedResponse::Status(404, "File Unknown"), "", 404, "File Unknown"},
      {"404 with a long text", ScriptedResponse::Status(404, std::string(200, 'a')), "", 404, ""},
      {"404 with binary text", ScriptedResponse::Status(404, std::string("bad\x01", 4)), "", 404, ""},
      {"an empty 200", ScriptedResponse::Ok(""), "", 200, ""},
      {"a cut connection", cut, "", 200, "curl_easy_perform() failed (local): "},
      {"wrong bytes", ScriptedResponse::Ok("not the installer"), Sha256Hex(kBody), 200, "Incorrect SHA256"},
  };
  // Registering first_ with true rebuilds the list for each row, so the first node is always tried
  // first.
  for (const auto& row : rows) {
    fs::remove(Destination());
    first_.Answer(row.firstAnswer);
    second_.Answer(ScriptedResponse::Ok(kBody));
    first_.Register(true);
    second_.Register(false);
    LogCapture log;
    const auto result = Fetch(row.sha);

    EXPECT_TRUE(result.success) << row.why << ": " << result.message;
    EXPECT_EQ(ReadText(Destination()), kBody) << row.why;
    EXPECT_TRUE(LeftoversGone()) << row.why;
    // With no digest requested the status is kShaNotExpected. With a digest, the second node's
    // bytes must match.
    EXPECT_EQ(result.shaValidation, row.sha.empty() ? kShaNotExpected : kShaMatched) << row.why;
    const auto skipping = fmt::format("Skipping CacheListener at 127.0.0.2:{}. Code {} Message {}",
                                      first_.server.Port(), row.code, row.message);
    EXPECT_TRUE(log.Contains(skipping)) << row.why << "\n" << log.Text();
    const auto text = log.Text();
    // The first node's skipping line must come before the attempt on the second node.
    EXPECT_LT(text.find(skipping), text.find(fmt::format("Trying cacheListener at '127.0.0.3:{}'", second_.server.Port())))
        << row.why;
  }
}

TEST_F(CacheNodeDownloadTest, WhenEveryNodeFailsTheLastNodesAnswerIsReturned) {
  // Wrong bytes from the first node are discarded; the last node's stand at the destination
  // for the caller to judge.
  first_.Answer(ScriptedResponse::Ok("first node's other bytes"));
  second_.Answer(ScriptedResponse::Ok("other bytes"));
  first_.Register(true);
  second_.Register(false);
  // The force flag changes only the message. The code, the digest status and the placed bytes stay
  // the same.
  for (const bool force : {false, true}) {
    fs::remove(Destination());
    const auto result = Fetch(Sha256Hex(kBody), force);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.code, 200);
    EXPECT_EQ(result.shaValidation, kShaDiffered);
    EXPECT_EQ(result.message, force ? "SHA256 is still different after forced update" : "Incorrect SHA256");
    EXPECT_EQ(ReadText(Destination()), "other bytes");
    EXPECT_TRUE(LeftoversGone());
  }
  fs::remove(Destination());
  // When every node fails on status, the last node's code and message are returned and no digest
  // is checked.
  first_.Answer(ScriptedResponse::Status(500, "busy"));
  second_.Answer(ScriptedResponse::Status(404, "nope"));
  const auto result = Fetch();
  EXPECT_EQ(result.code, 404);
  EXPECT_EQ(result.message, "nope");
  EXPECT_EQ(result.shaValidation, kShaNotChecked);
}

TEST_F(CacheNodeDownloadTest, TheKeyIsCheckedOnEveryHost) {
  // A pin that belongs to another key fails the node, loopback names included.
  const PemIdentity other = MakeSelfSignedCertificate("other key");
  const std::string wrongPin = "sha256//" + SpkiSha256Base64(other.certPem);
  Node local{"127.0.0.1"};
  local.Answer(ScriptedResponse::Ok(kBody));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    fs::remove(Destination());
    // SetListener leaves this one node under the given host name.
    SetListener(host, local.server.Port(), wrongPin, 0);
    const auto result = Fetch();
    EXPECT_FALSE(result.success) << host;
    // A pin mismatch surfaces as libcurl failure text, and no file is placed.
    EXPECT_NE(result.message.find("curl_easy_perform() failed (local): "), std::string::npos) << result.message;
    EXPECT_FALSE(fs::exists(Destination()));
    SetListener(host, local.server.Port(), local.Pin(), 0);
    EXPECT_TRUE(Fetch().success) << host;
  }
}

TEST_F(CacheNodeDownloadTest, WithoutAPinTheCertificateMustChainToTheCaBundle) {
  const auto pki = halvo::test::TestPki::Make("Cache Test CA");
  TestHttpServer signedNode(TestHttpServer::Options{.address = "127.0.0.1", .tls = pki.server});
  signedNode.SetInterceptor([](const RecordedRequest&) { return std::optional(ScriptedResponse::Ok(kBody)); });
  first_.Answer(ScriptedResponse::Ok(kBody));
  // The bundle holds only the test CA. Passing an empty string to SetCertificateAuthorityFile
  // means no bundle.
  const auto caFile = halvo::test::WritePem(folder_.Path() / "ca" / "curl-ca-bundle.crt", pki.ca.certPem);

  struct Row {
    std::string host;
    std::uint16_t port;
    bool withCa;
    bool delivered;
    const char* why;
  };
  // first_ is self-signed, so the CA bundle cannot vouch for it. Only the CA-signed server, with
  // the bundle set, delivers under both a name and an address.
  const Row rows[] = {
      {"127.0.0.2", first_.server.Port(), true, false, "self-signed, no pin"},
      {"127.0.0.1", signedNode.Port(), false, false, "signed by a CA that is not trusted"},
      {"localhost", signedNode.Port(), true, true, "trusted chain and matching name"},
      {"127.0.0.1", signedNode.Port(), true, true, "trusted chain and matching address"},
  };
  for (const auto& row : rows) {
    SetCertificateAuthorityFile(row.withCa ? caFile.string() : std::string());
    SetListener(row.host, row.port, "", 0);
    fs::remove(Destination());
    EXPECT_EQ(Fetch().success, row.delivered) << row.why;
    EXPECT_EQ(fs::exists(Destination()), row.delivered) << row.why;
  }
}

TEST_F(CacheNodeDownloadTest, RefusedTextIsNeverSent) {
  first_.Answer(ScriptedResponse::Ok(kBody));
  first_.Register(true);
  struct Row {
    std::string url, sha, cookie;
  };
  // The rows carry CR/LF in the URL, LF in the digest, CR/LF in the cookie, and a NUL kept inside
  // the URL by the explicit length of 21.
  const Row rows[] = {
      {"https://v.example/a\r\nforceUpdate: 1", "", ""},
      {kVendorUrl, "ab\ncd", ""},
      {kVendorUrl, "", "a=b\r\nX-Injected: 1"},
      {std::string("https://v.example/a\0b", 21), "", ""},
  };
  for (const auto& row : rows) {
    const auto result = DownloadFromListeners(row.url, row.sha, Destination(), false, false, false, row.cookie);
    EXPECT_FALSE(result.success);
    // Each of these values is rejected before any request, with code -36 and "Bad URL".
    EXPECT_EQ(result.code, -36);
    EXPECT_EQ(result.message, "Bad URL");
  }
  // Confirms that none of the rows reached the node at all.
  EXPECT_TRUE(first_.server.Requests().empty());
  EXPECT_FALSE(fs::exists(Destination()));
}

TEST_F(CacheNodeDownloadTest, ABodyThatCannotBeWrittenIsAFailure) {
  first_.Answer(ScriptedResponse::Ok(kBody));
  first_.Register(true);
  const auto missingFolder = (folder_.Path() / "missing" / "setup.exe").string();
  // The destination folder does not exist, so the body cannot be written. The HTTP code stays 200
  // while the result fails.
  const auto result = DownloadFromListeners(kVendorUrl, "", missingFolder, false, false, false, "");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.code, 200);
  EXPECT_EQ(result.message, "Error creating file");
  EXPECT_EQ(result.shaValidation, kShaNotChecked);
  EXPECT_FALSE(fs::exists(missingFolder));
}

TEST_F(CacheNodeDownloadTest, AStaleAccumulatingFileNeitherEntersTheFileNorItsDigest) {
  first_.Answer(ScriptedResponse::Ok(std::string(1536, 'z')));
  first_.Register(true);
  // Leftover bytes already sit in the accumulating file before the fetch.
  std::ofstream(Destination() + ".tmp") << "left by an interrupted run";
  LogCapture log;
  const auto result = Fetch(Sha256Hex(std::string(1536, 'z')));
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(ReadText(Destination()), std::string(1536, 'z'));
  // 1536 bytes log as 1.50 Kb (1536 / 1024). The stale bytes would raise that count and break the
  // digest, so the file is started afresh.
  EXPECT_TRUE(log.Contains("Downloaded 1.50 Kb to '" + Destination() + ".tmp'")) << log.Text();
}

TEST_F(CacheNodeDownloadTest, ALargeBodyArrivesWholeInOrder) {
  // 8 MiB plus 123 bytes, so the last chunk is partial. The generated content is checked through
  // its digest.
  constexpr std::uint64_t kSize = 8 * 1024 * 1024 + 123;
  first_.Answer(ScriptedResponse::Generated(kSize));
  first_.Register(true);
  const auto result = Fetch(halvo::test::GeneratedSha256(kSize));
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.shaValidation, kShaMatched);
  EXPECT_EQ(fs::file_size(Destination()), kSize);
}

TEST_F(CacheNodeDownloadTest, ASlowBodyStillArrives) {
  // 8192 bytes go out in 1 KiB chunks 20 ms apart, about 160 ms in all. That stays well above the
  // default speed limit of 4096 bytes per second.
  ScriptedResponse slow = ScriptedResponse::Ok(std::string(8192, 's'));
  slow.slowDelay = std::chrono::milliseconds(20);
  slow.slowChunk = 1024;
  first_.Answer(slow);
  first_.Register(true);
  EXPECT_TRUE(Fetch(Sha256Hex(std::string(8192, 's'))).success);
}

// Records the value options a fetch hands to libcurl (the last value per option) and passes
// them on.
class RecordingSession : public ListenerSession {
 public:
  using ListenerSession::ListenerSession;
  std::map<CURLoption, std::string> values;

 protected:
  // Records the long, large and text forms of each option, ignores any other form, and still
  // forwards the call so the transfer really happens.
  CURLcode SetOption(CURL* handle, CURLoption option, OptionValue value) override {
    if (const auto* number = std::get_if<long>(&value)) values[option] = std::to_string(*number);
    if (const auto* large = std::get_if<LargeOptionValue>(&value)) values[option] = std::to_string(large->value);
    if (const auto* text = std::get_if<const char*>(&value)) values[option] = *text;
    return ListenerSession::SetOption(handle, option, value);
  }
};

TEST_F(CacheNodeDownloadTest, LimitsAndTlsOptionsReachLibcurlTheRightWayRound) {
  first_.Answer(ScriptedResponse::Ok(kBody));
  const TransferLimits custom{.lowSpeedLimit = 1111, .lowSpeedTime = 22, .sendRateCap = 55, .receiveRateCap = 66,
                              .connectTimeout = 33, .totalTimeout = 44};
  // The TLS option mask that the defaults row expects.
  const std::string safeTls = std::to_string(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT);
  using Values = std::map<CURLoption, std::string>;
  struct Row {
    TransferLimits limits;
    std::int64_t bandwidth;
    Values expected;
    std::vector<CURLoption> absent;
    const char* why;
  };
  // With default limits the speed caps are never set. With custom limits each field lands in its
  // own option. A non-zero node bandwidth replaces the send cap, even at 2048 against custom's 55,
  // while the receive cap stays 66.
  const Row rows[] = {
      {TransferLimits{}, 0,
       Values{{CURLOPT_LOW_SPEED_LIMIT, "4096"}, {CURLOPT_LOW_SPEED_TIME, "240"}, {CURLOPT_CONNECTTIMEOUT, "260"},
              {CURLOPT_TIMEOUT, "14400"}, {CURLOPT_MAXREDIRS, "10"}, {CURLOPT_SSL_OPTIONS, safeTls}},
       {CURLOPT_MAX_SEND_SPEED_LARGE, CURLOPT_MAX_RECV_SPEED_LARGE}, "defaults"},
      {custom, 0,
       Values{{CURLOPT_LOW_SPEED_LIMIT, "1111"}, {CURLOPT_LOW_SPEED_TIME, "22"}, {CURLOPT_CONNECTTIMEOUT, "33"},
              {CURLOPT_TIMEOUT, "44"}, {CURLOPT_MAX_SEND_SPEED_LARGE, "55"}, {CURLOPT_MAX_RECV_SPEED_LARGE, "66"}},
       {}, "every limit in its own option"},
      {custom, 2048, Values{{CURLOPT_MAX_SEND_SPEED_LARGE, "2048"}, {CURLOPT_MAX_RECV_SPEED_LARGE, "66"}}, {},
       "the node's bandwidth caps what is sent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    TransferLimits::Set(row.limits);
    // The session is built and pinned directly, which bypasses the listener list.
    RecordingSession session(first_.server.Address(), first_.server.Port(), true);
    session.SetPin(first_.Pin());
    session.SetMaxUploadBandwidth(row.bandwidth);
    fs::remove(Destination());
    EXPECT_TRUE(session.Fetch(kVendorUrl, Destination(), "", RequestOptions{}));
    // Reading values with [] yields an empty string for an option that was never set, so a missing
    // option fails this check.
    for (const auto& [option, value] : row.expected) EXPECT_EQ(session.values[option], value) << option;
    for (const auto option : row.absent) EXPECT_EQ(session.values.count(option), 0U) << option;
  }
}

TEST_F(CacheNodeDownloadTest, ANodeBelowTheLowSpeedLimitIsGivenUp) {
  // 40 B/s for 5 s against a limit of 1000 B/s held for 1 s; the limit and its time swapped
  // (1 B/s for 1000 s) would let the body through.
  ScriptedResponse trickle = ScriptedResponse::Ok(std::string(200, 't'));
  trickle.slowChunk = 10;
  trickle.slowDelay = std::chrono::milliseconds(250);
  first_.Answer(trickle);
  first_.Register(true);
  // 10 bytes every 250 ms give 40 bytes per second, below 1000 bytes per second for the one
  // allowed second.
  TransferLimits::Set(TransferLimits{.lowSpeedLimit = 1000, .lowSpeedTime = 1});
  const auto result = Fetch();
  EXPECT_FALSE(result.success);
  // The failure message carries libcurl's timeout code in parentheses.
  EXPECT_NE(result.message.find(fmt::format("({})", static_cast<int>(CURLE_OPERATION_TIMEDOUT))), std::string::npos)
      << result.message;
  EXPECT_FALSE(fs::exists(Destination()));
}

TEST_F(CacheNodeDownloadTest, ALowSendCapLeavesTheBodyUnhurried) {
  // 1 KiB/s for what is sent; were it applied to what is received, the body would need hours
  // and run into the 10 s limit. (libcurl reads a few MiB in one go before it throttles.)
  constexpr std::uint64_t kSize = 16 * 1024 * 1024;
  first_.Answer(ScriptedResponse::Generated(kSize));
  // The fourth argument, 1024, is this node's bandwidth, which the earlier test shows reaching the
  // send cap.
  SetListener(first_.server.Address(), first_.server.Port(), first_.Pin(), 1024);
  TransferLimits::Set(TransferLimits{.totalTimeout = 10});
  const auto result = Fetch(halvo::test::GeneratedSha256(kSize));
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.shaValidation, kShaMatched);
}

TEST_F(CacheNodeDownloadTest, ARedirectLoopEndsAtTheRedirectLimit) {
  first_.Answer(ScriptedResponse::Redirect("/again"));
  first_.Register(true);
  const auto result = Fetch();
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.message.find(fmt::format("({})", static_cast<int>(CURLE_TOO_MANY_REDIRECTS))), std::string::npos)
      << result.message;
  // libcurl stops after ten redirects, so the node answers eleven requests.
  EXPECT_EQ(first_.server.Requests().size(), 11U);  // the request and ten redirects
}

TEST_F(CacheNodeDownloadTest, TheCookieAndTheProtocolLinesGoOnlyToTheNodeAsked) {
  // Same key everywhere, so only the address, or only the port, tells the servers apart.
  for (const char* address : {"127.0.0.3", "127.0.0.2"}) {
    // This server shares first_'s key, so the pin matches it too. The first pass differs by
    // address and the second only by port.
    TestHttpServer elsewhere(TestHttpServer::Options{.address = address, .tls = first_.identity});
    ASSERT_NE(fmt::format("{}:{}", address, elsewhere.Port()),
              fmt::format("{}:{}", first_.server.Address(), first_.server.Port()));
    elsewhere.SetInterceptor([](const RecordedRequest&) { return std::optional(ScriptedResponse::Ok(kBody)); });
    first_.Register(true);
    first_.Answer(ScriptedResponse::Redirect(elsewhere.Url("/file")));
    LogCapture log;
    const auto refused = Fetch("", false, "session=abc123");
    EXPECT_FALSE(refused.success) << address;
    // The cookie of any request that slipped through is printed to show the leak.
    EXPECT_TRUE(elsewhere.Requests().empty()) << address << ": " << elsewhere.Requests()[0].cookie;
    EXPECT_FALSE(fs::exists(Destination())) << address;
    EXPECT_TRUE(log.Contains(fmt::format(
        "Cache listener 127.0.0.2:{} redirects to another host; the redirect is not followed", first_.server.Port())))
        << log.Text();
  }

  // Within the node (another path, or the same place spelled in full) the redirect is followed.
  for (const std::string& location : {std::string("/moved"), first_.server.Url("/moved")}) {
    first_.server.SetInterceptor([location](const RecordedRequest& request) {
      return std::optional(request.target == "/moved" ? ScriptedResponse::Ok(kBody)
                                                      : ScriptedResponse::Redirect(location));
    });
    fs::remove(Destination());
    EXPECT_TRUE(Fetch("", false, "session=abc123").success) << location;
    const auto requests = first_.server.Requests();
    ASSERT_FALSE(requests.empty());
    // The followed request still carries the cookie and the url protocol line.
    EXPECT_EQ(requests.back().cookie, "session=abc123");
    EXPECT_EQ(requests.back().Header("url").value_or(""), kVendorUrl);
  }
}

TEST_F(CacheNodeDownloadTest, TheTransferStopsAtTheFirstFailedWrite) {
  constexpr std::uint64_t kSize = 64 * 1024 * 1024;
  first_.Answer(ScriptedResponse::Generated(kSize));
  LogCapture log;
  std::error_code error;
  // When the log size cannot be read, error is set and the limit below counts from zero.
  const auto logSize = fs::file_size(LogCapture::LogFile(), error);
  ListenerSession session(first_.server.Address(), first_.server.Port(), true);
  session.SetPin(first_.Pin());
  bool fetched = true;
  {
    // Files of this process may not grow past 1 MiB beyond the log: body writes fail (EFBIG),
    // as on a full disk.
    FileSizeLimit limited(1024 * 1024 + (error ? 0 : logSize));
    fetched = session.Fetch(kVendorUrl, Destination(), "", RequestOptions{});
  }

  EXPECT_FALSE(fetched);
  EXPECT_EQ(session.ResponseMessage(), "Error creating file");
  EXPECT_EQ(log.Count("Error writing to file"), 1) << log.Text().substr(0, 2000);
  // The transfer stops at the first failed write: well under half of 64 MiB arrives.
  EXPECT_LT(session.Downloaded(), kSize / 2);
  EXPECT_FALSE(fs::exists(Destination()));
  // The partly written body is removed as well as never placed.
  EXPECT_FALSE(fs::exists(Destination() + ".tmp"));
}

// The body file is written through stdio's buffer: the bytes after the last whole buffer reach
// the disk only when the file is closed, after the transfer ended.
TEST_F(CacheNodeDownloadTest, ABodyWhoseLastBytesCannotBeWrittenIsAFailure) {
  LogCapture log;
  std::error_code error;
  const std::uint64_t logSize = fs::file_size(LogCapture::LogFile(), error);
  // Whole MiB and 2 KiB: for any buffer of up to 1 MiB only the last 2 KiB wait for the close. The
  // limit lets 1 KiB of them through, and sits at least 1 MiB above the log.
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // The log size is rounded down to whole MiB, then 2 MiB is added. For example, a 3.5 MiB log
  // gives wholeMiB 5, a body of 5 MiB plus 2048 bytes, and a limit of 5 MiB plus 1024 bytes, which
  // is more than 1 MiB above the log.
  const std::uint64_t wholeMiB = (error ? 0 : logSize) / kMiB + 2;
  const std::uint64_t size = wholeMiB * kMiB + 2048;
  const std::uint64_t limit = wholeMiB * kMiB + 1024;
  first_.Answer(ScriptedResponse::Generated(size));
  first_.Register(true);
  DownloadResult result;
  {
    FileSizeLimit limited(limit);
    result = Fetch(halvo::test::GeneratedSha256(size));
  }
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.code, 200);
  EXPECT_EQ(result.message, "Error creating file");
  EXPECT_EQ(result.shaValidation, kShaNotChecked);
  // The failure is caught only when the ".tmp.tmp" file is closed, and it is logged once with
  // EFBIG.
  EXPECT_EQ(log.Count(fmt::format("Error writing to file '{}.tmp.tmp' when closing it (errno: {})", Destination(),
                                  EFBIG)),
            1)
      << log.Text().substr(0, 4000);
  // No short installer under the final name, and nothing of it left beside.
  EXPECT_FALSE(fs::exists(Destination()));
  EXPECT_TRUE(LeftoversGone());
}

}  // namespace
}  // namespace cachenode
