/*
 * Tests the cache-node downloader. ParseCacheNodeConfig reads the "config.cacheServers" array into
 * CacheNode records sorted by priority, coerces loosely typed numbers and scales upload bandwidth.
 * It reports bad input as DistressMonitor error signals carrying kBadCacheNodeList. The
 * CacheNodeHttpClient constructor registers one process-wide cachenode listener per node, which
 * the tests read back through cachenode::Listeners(). Download then tries the nodes in order
 * against loopback HTTPS servers that act as nodes, and the tests check the protocol lines each
 * node received.
 */
#include "common/downloaders/cachenode_http_client.h"

#include <filesystem>
#include <limits>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/downloaders/cachenode/download_session.h"
#include "common/monitoring/distress_monitor.h"
#include "http_server/test_http_server.h"
#include "http_server/test_pki.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace halvo {
namespace {

using cachenode_http_client::ParseCacheNodeConfig;

// The monitor is a singleton that keeps earlier signals, so callers compare this count before and
// after a single parse.
std::size_t BadListSignals() {
  std::size_t count = 0;
  for (const auto& signal : DistressMonitor::Instance().List(kDistressError)) {
    if (signal.code == cachenode_http_client::kBadCacheNodeList) ++count;
  }
  return count;
}

// Wraps a comma-separated list of server objects in the document shape the parser expects;
// List("{}") gives {"config":{"cacheServers":[{}]}}.
std::string List(const std::string& servers) { return R"({"config":{"cacheServers":[)" + servers + "]}}"; }

TEST(CacheNodeListTest, NodesAreReadAndSortedByPriority) {
  // Unknown keys such as "extra" are ignored. Non-integer numbers are truncated (3.9 to 3, 2.7 to
  // 2), true reads as 1, and a string priority reads as 0. The sorted order by priority is
  // therefore -1, 0, 2, 5.
  const auto nodes = ParseCacheNodeConfig(List(R"(
      {"dnsHostName":"b.node","nodeId":2,"priority":5,"publicKey":"KEYB","ipAddresses":["10.0.0.2"],"extra":{"x":1}},
      {"dnsHostName":"a.node","nodeId":1,"priority":-1,"publicKey":"KEYA","maxUploadBandwidth":100},
      {"dnsHostName":"c.node","nodeId":3.9,"priority":2.7},
      {"dnsHostName":"d.node","nodeId":true,"priority":"1"})"));
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 4U);
  // maxUploadBandwidth 100 becomes 100 × 1024 = 102400 bytes.
  EXPECT_EQ((*nodes)[0], (CacheNode{1, "a.node", {}, -1, "KEYA", 102400}));
  // "priority" given as text counts as 0; true reads as node id 1.
  EXPECT_EQ((*nodes)[1], (CacheNode{1, "d.node", {}, 0, "", 0}));
  EXPECT_EQ((*nodes)[2], (CacheNode{3, "c.node", {}, 2, "", 0}));
  EXPECT_EQ((*nodes)[3], (CacheNode{2, "b.node", {"10.0.0.2"}, 5, "KEYB", 0}));
}

// Every row except the last two expects INT32_MIN, the value the test's name ties to the x86-64
// conversion. The last two truncate toward zero and stay inside the range.
TEST(CacheNodeListTest, FractionsBeyondTheInt32RangeReadAsTheX8664ConversionGives) {
  constexpr auto kOutOfRange = std::numeric_limits<std::int32_t>::min();
  struct Row {
    const char* number;
    std::int32_t value;
  };
  const Row rows[] = {
      {"3.8888e135", kOutOfRange}, {"-1e10", kOutOfRange}, {"2147483648.0", kOutOfRange},
      {"-2147483648.9", kOutOfRange}, {"2147483647.5", 2147483647}, {"-2147483647.5", -2147483647},
  };
  for (const auto& row : rows) {
    // The doubled braces are fmt escapes, and {0} appears twice so that nodeId and priority get
    // the same number.
    const auto nodes = ParseCacheNodeConfig(List(fmt::format(R"({{"dnsHostName":"n","nodeId":{0},"priority":{0}}})",
                                                             row.number)));
    ASSERT_TRUE(nodes.has_value()) << row.number;
    ASSERT_EQ(nodes->size(), 1U);
    EXPECT_EQ(nodes->front().nodeId, row.value) << row.number;
    EXPECT_EQ(nodes->front().priority, row.value) << row.number;
  }
}

TEST(CacheNodeListTest, UploadBandwidthIsCountedInKibibytesAndOnlyAsAnInteger) {
  struct Row {
    const char* value;
    std::int32_t bytes;
  };
  // Only a JSON integer counts, multiplied by 1024. A fraction, string, null, zero or negative
  // value gives 0. Anything from 2097152 up is clamped to 2097151 × 1024 = 2147482624, the largest
  // multiple of 1024 that fits in int32.
  const Row rows[] = {
      {"100", 102400}, {"1.5", 0}, {"\"100\"", 0}, {"null", 0}, {"0", 0},
      {"2097151", 2097151 * 1024}, {"2097152", 2097151 * 1024}, {"99999999999", 2097151 * 1024}, {"-5", 0},
  };
  for (const auto& row : rows) {
    const auto nodes = ParseCacheNodeConfig(
        List(std::string(R"({"dnsHostName":"n","nodeId":1,"publicKey":"K","maxUploadBandwidth":)") + row.value + "}"));
    ASSERT_TRUE(nodes.has_value()) << row.value;
    ASSERT_EQ(nodes->size(), 1U);
    EXPECT_EQ(nodes->front().maxUploadBandwidth, row.bytes) << row.value;
  }
}

// A config object without servers, or whose "cacheServers" is not an array, is an empty list and
// raises no signal. A document with no config object raises exactly one signal, yet still returns
// an empty list rather than nullopt.
TEST(CacheNodeListTest, DocumentsWithoutServersGiveNoNodesAndOnlyAMissingConfigIsADistress) {
  struct Row {
    const char* text;
    bool distress;
  };
  const Row rows[] = {
      {R"({"config":{}})", false},
      {R"({"config":{"cacheServers":{}}})", false},
      {R"({"config":{"cacheServers":[]}})", false},
      {R"({})", true},
      {R"({"config":[]})", true},
      {"null", true},
      {"[1,2]", true},
      {"\"text\"", true},
  };
  for (const auto& row : rows) {
    test::LogCapture log;
    const auto before = BadListSignals();
    const auto nodes = ParseCacheNodeConfig(row.text);
    ASSERT_TRUE(nodes.has_value()) << row.text;
    EXPECT_TRUE(nodes->empty()) << row.text;
    EXPECT_EQ(BadListSignals() - before, row.distress ? 1U : 0U) << row.text;
    // The empty-array row is the one row whose log line is not checked.
    if (std::string(row.text) != R"({"config":{"cacheServers":[]}})") {
      EXPECT_TRUE(log.Contains("No cache servers has been configured")) << row.text;
    }
  }
}

TEST(CacheNodeListTest, OneBadElementOrBadJsonRejectsTheWholeList) {
  struct Row {
    std::string text;
    const char* messageStart;
  };
  const std::string good = R"({"dnsHostName":"a","nodeId":1,"publicKey":"K"})";
  // Each row spoils one element after a good one: a string id, no host, a numeric host, a
  // non-string address, a numeric key, or a non-object. Any of these rejects the whole list.
  // Trailing text and comments make the JSON itself invalid, which uses a different message
  // prefix.
  const Row rows[] = {
      {List(good + R"(,{"dnsHostName":"b","nodeId":"7"})"), "The config given has a bad cache node. Config: "},
      {List(good + R"(,{"nodeId":2})"), "The config given has a bad cache node. Config: "},
      {List(good + R"(,{"dnsHostName":5,"nodeId":2})"), "The config given has a bad cache node. Config: "},
      {List(good + R"(,{"dnsHostName":"b","nodeId":2,"ipAddresses":["x",1]})"),
       "The config given has a bad cache node. Config: "},
      {List(good + R"(,{"dnsHostName":"b","nodeId":2,"publicKey":12})"), "The config given has a bad cache node. Config: "},
      {List(good + ",42"), "The config given has a bad cache node. Config: "},
      {List(good) + " trailing", "The config given from server is not a valid json. Config: "},
      {"{\"config\": /* comment */ {}}", "The config given from server is not a valid json. Config: "},
  };
  for (const auto& row : rows) {
    const auto before = BadListSignals();
    EXPECT_FALSE(ParseCacheNodeConfig(row.text).has_value()) << row.text;
    ASSERT_EQ(BadListSignals() - before, 1U) << row.text;
    const auto& message = DistressMonitor::Instance().List(kDistressError).back().message;
    // rfind(x, 0) == 0 is a starts-with test: the message is the prefix followed by the whole
    // input text.
    EXPECT_EQ(message.rfind(row.messageStart + row.text, 0), 0U) << message;
  }
}

TEST(CacheNodeListTest, ANodeWithoutAKeyIsKeptWithAWarning) {
  // A missing, null or empty key all keep the node with an empty publicKey.
  for (const char* key : {"", R"(,"publicKey":null)", R"(,"publicKey":"")"}) {
    test::LogCapture log;
    const auto nodes = ParseCacheNodeConfig(List(std::string(R"({"dnsHostName":"n.host","nodeId":9)") + key + "}"));
    ASSERT_TRUE(nodes.has_value());
    ASSERT_EQ(nodes->size(), 1U);
    EXPECT_TRUE(nodes->front().publicKey.empty());
    EXPECT_TRUE(log.Contains("Configured CacheNode[9] n.host"));
    // Only a missing or null key is worth the warning; an empty one is a value.
    EXPECT_EQ(log.Contains("CacheNode[9] n.host has no public key"), std::string(key) != R"(,"publicKey":"")") << key;
  }
}

TEST(CacheNodeHttpClientTest, RegistersOneListenerPerNodeInPriorityOrder) {
  // Registered before the client is made; after construction only the three new listeners remain,
  // so construction replaces what was there.
  cachenode::SetListener("stale.host", 1, "", 0);
  test::LogCapture log;
  CacheNodeHttpClient client(List(R"(
      {"dnsHostName":"five.a","nodeId":1,"priority":5,"publicKey":"KA"},
      {"dnsHostName":"minus","nodeId":2,"priority":-1,"publicKey":"KM","maxUploadBandwidth":2},
      {"dnsHostName":"five.b","nodeId":3,"priority":5})"));
  EXPECT_TRUE(client.IsCacheNodeClient());
  EXPECT_EQ(client.GetDownloadSource(), DownloadSource::CacheNode);
  EXPECT_TRUE(log.Contains("Found 3 cachenodes"));
  // Listeners follow priority order, each on port 8443. Its pin is "sha256//" plus the node's
  // publicKey, and bandwidth 2 becomes 2048. The two nodes tied at priority 5 may come in either
  // order, so the loop checks only their prefix, and the keyless one gets an empty pin.
  const auto listeners = cachenode::Listeners();
  ASSERT_EQ(listeners.size(), 3U);
  EXPECT_EQ(listeners[0].host, "minus");
  EXPECT_EQ(listeners[0].port, 8443);
  EXPECT_EQ(listeners[0].pin, "sha256//KM");
  EXPECT_EQ(listeners[0].maxUploadBandwidth, 2048);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(listeners[i].host.rfind("five.", 0), 0U);
    EXPECT_EQ(listeners[i].pin, listeners[i].host == "five.a" ? "sha256//KA" : "");
  }
  const auto nodes = client.GetCacheNodes();
  ASSERT_EQ(nodes.size(), 3U);
  EXPECT_EQ(nodes[0].dnsHostName, "minus");
}

// Both an empty list and unparsable text leave the earlier listener registered, and the
// constructor still logs the raw text it was given.
TEST(CacheNodeHttpClientTest, AListWithoutNodesLeavesTheListenersAlone) {
  cachenode::SetListener("kept.host", 8443, "", 0);
  for (const char* text : {R"({"config":{"cacheServers":[]}})", "not json"}) {
    test::LogCapture log;
    CacheNodeHttpClient client(text);
    EXPECT_TRUE(client.GetCacheNodes().empty());
    EXPECT_TRUE(log.Contains(std::string("Setting up cachenode list ") + text));
    ASSERT_EQ(cachenode::Listeners().size(), 1U);
    EXPECT_EQ(cachenode::Listeners().front().host, "kept.host");
  }
}

// Cache nodes always listen on 8443.
std::unique_ptr<test::TestHttpServer> StartNodeOn8443(const test::PemIdentity& identity) {
  // A random loopback address lets several nodes use port 8443 in one test.
  return test::StartOnRandomLoopbackAddress(test::TestHttpServer::Options::Https(identity, "", 8443));
}

// The failing node has priority 1, so it is tried first, answers 404 and is skipped. The serving
// node, priority 9, answers. Each pin is the SHA-256 of its own server's public key, so the
// self-signed certificates pass by pin.
TEST(CacheNodeHttpClientTest, DownloadFetchesThroughTheNodesInPriorityOrder) {
  const auto goodKey = test::MakeSelfSignedCertificate("good node");
  const auto otherKey = test::MakeSelfSignedCertificate("other node");
  auto failing = StartNodeOn8443(goodKey);
  auto serving = StartNodeOn8443(otherKey);
  ASSERT_TRUE(failing && serving);
  const std::string body = "the installer";
  failing->SetInterceptor([](const test::RecordedRequest&) { return std::optional(test::ScriptedResponse::Status(404, "File Unknown")); });
  serving->SetInterceptor([&](const test::RecordedRequest&) { return std::optional(test::ScriptedResponse::Ok(body)); });
  // The serving node is listed first in the document, so the order tried comes from priority, not
  // from the list.
  const auto list = List(fmt::format(
      R"({{"dnsHostName":"{}","nodeId":2,"priority":9,"publicKey":"{}"}},)"
      R"({{"dnsHostName":"{}","nodeId":1,"priority":1,"publicKey":"{}"}})",
      serving->Address(), test::SpkiSha256Base64(otherKey.certPem), failing->Address(),
      test::SpkiSha256Base64(goodKey.certPem)));
  test::TempFolder folder;
  CacheNodeHttpClient client(list);

  struct Row {
    std::string fileName;
    std::string sha;
    int flags;
    bool matches;
    std::vector<std::string> lines;  // protocol lines the serving node received
  };
  // Flags 2 sends forceUpdateIfSHA only when a digest is given, and flags 5 sends forceUpdate and
  // updateIfFiletimeChange. With no file name the saved file gets a generated name.
  const Row rows[] = {
      {"setup.exe", test::Sha256Hex(body), 2, true, {"url: https://v.example/s.exe", "sha: " + test::Sha256Hex(body), "forceUpdateIfSHA: 1"}},
      {"", "", 2, false, {"url: https://v.example/s.exe"}},
      {"tool.msi", "", 5, false, {"url: https://v.example/s.exe", "forceUpdate: 1", "updateIfFiletimeChange: 1"}},
  };
  for (const auto& row : rows) {
    serving->ClearRequests();
    test::LogCapture log;
    const auto result = client.Download("https://v.example/s.exe", folder.Path(), row.sha, row.fileName, "", row.flags);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.http_code, 200);
    // sha256_matches is true only when a digest was given and the body hashes to it. sha256 and
    // headers stay empty for cache-node downloads.
    EXPECT_EQ(result.sha256_matches, row.matches);
    EXPECT_TRUE(result.sha256.empty());
    EXPECT_TRUE(result.headers.empty());
    if (row.fileName.empty()) {
      EXPECT_TRUE(std::regex_match(result.file_name, std::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\\.dat")))
          << result.file_name;
    } else {
      EXPECT_EQ(result.file_name, row.fileName);
    }
    std::ifstream saved(folder.Path() / result.file_name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), body);
    EXPECT_TRUE(log.Contains(fmt::format("Downloading https://v.example/s.exe from cachenodes {}, {}, ",
                                         failing->Address(), serving->Address())))
        << log.Text();
    EXPECT_TRUE(log.Contains(fmt::format("Skipping CacheListener at {}:8443. Code 404 Message File Unknown", failing->Address())));
    EXPECT_TRUE(log.Contains(fmt::format("Response from CacheNode is: http_result: true response_code: 200 sha_validation: {} response_message: ",
                                         row.sha.empty() ? 2 : 0)));
    const auto requests = serving->Requests();
    ASSERT_EQ(requests.size(), 1U);
    std::vector<std::string> lines;
    // Only the protocol lines are kept, in the order received; ordinary HTTP headers of the
    // request are ignored.
    for (const auto& [name, value] : requests[0].headers) {
      if (name == "url" || name == "sha" || name.starts_with("force") || name.starts_with("update")) {
        lines.push_back(name + ": " + value);
      }
    }
    EXPECT_EQ(lines, row.lines);
  }
}

// As with the direct client, a whole file whose digest differs is a transfer that succeeded with
// its hash not verified: the file stands for the caller to judge.
TEST(CacheNodeHttpClientTest, WrongBytesFromEveryNodeAreATransferWhoseHashIsNotVerified) {
  const auto key = test::MakeSelfSignedCertificate("node");
  auto node = StartNodeOn8443(key);
  ASSERT_TRUE(node);
  // The node answers 200 with a body whose digest differs from the one asked for below.
  node->SetInterceptor([](const test::RecordedRequest&) { return std::optional(test::ScriptedResponse::Ok("other bytes")); });
  const auto list = List(fmt::format(R"({{"dnsHostName":"{}","nodeId":1,"priority":1,"publicKey":"{}"}})",
                                     node->Address(), test::SpkiSha256Base64(key.certPem)));
  test::TempFolder folder;
  CacheNodeHttpClient client(list);
  // Even with forceUpdateIfSHA sent (flags 2 with a digest), the only node's wrong bytes end the
  // download: it is reported successful, unmatched, and the file is kept under the requested name.
  const auto result =
      client.Download("https://v.example/s.exe", folder.Path(), test::Sha256Hex("the installer"), "setup.exe", "", 2);
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.sha256_matches);
  EXPECT_EQ(result.http_code, 200);
  std::ifstream saved(folder.Path() / "setup.exe", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "other bytes");
}

// user:secret is replaced by ***:*** in the client's line and in the node's failure line, while
// the bracketed IPv6 host stays.
TEST(CacheNodeHttpClientTest, TheDownloadLineShowsTheUrlWithItsCredentialsMasked) {
  // Nothing listens there: the transfer fails, and neither the line before it nor the failure
  // lines of the node and the client show the credentials.
  CacheNodeHttpClient client(List(R"({"dnsHostName":"127.0.0.1","nodeId":1,"priority":1,"publicKey":"K"})"));
  test::TempFolder folder;
  test::LogCapture log;
  client.Download("https://user:secret@[::1]/s.exe", folder.Path(), "", "s.exe", "", 0);
  EXPECT_TRUE(log.Contains("Downloading https://***:***@[::1]/s.exe from cachenodes 127.0.0.1, ")) << log.Text();
  EXPECT_TRUE(log.Contains("downloading https://***:***@[::1]/s.exe")) << log.Text();
  EXPECT_FALSE(log.Contains("secret")) << log.Text();
}

}  // namespace
}  // namespace halvo
