/*
 * Tests the request side of a cache-node download. RequestHeaderLines turns a URL, an optional
 * digest and three option flags into ordered protocol lines, and refuses text that would break a
 * header line. ChoosePeerCheck decides how the node's certificate is checked from an optional pin.
 * TransferLimits::Get reports the default transfer limits. The first three tests are table-driven,
 * and each row carries the text printed when it fails.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/downloaders/cachenode/listener_session.h"
#include "support/log_capture.h"

namespace cachenode {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kUrl = "https://vendor.example/setup.exe?x=1&y=2";
constexpr const char* kSha = "AB12cd";

TEST(CacheNodeRequestTest, HeaderLinesFollowTheProtocolOrder) {
  struct Row {
    std::string sha;
    // Aggregate-initialized as three booleans. Judging by the rows, the first sends "forceUpdate",
    // the second "forceUpdateIfSHA" and the third "updateIfFiletimeChange".
    RequestOptions options;
    Lines expected;
    const char* why;
  };
  // The url line always comes first. The sha line and its force-if-sha flag appear only together
  // with a digest, with the flag after the sha, so {true, true, true} gives url, forceUpdate, sha,
  // forceUpdateIfSHA, updateIfFiletimeChange.
  const Row rows[] = {
      {"", {}, {std::string("url: ") + kUrl}, "only the url by default"},
      {kSha, {false, true, false}, {std::string("url: ") + kUrl, "sha: AB12cd", "forceUpdateIfSHA: 1"}, "sha then its flag"},
      {"", {false, true, false}, {std::string("url: ") + kUrl}, "no digest: force-if-sha sends nothing"},
      {kSha,
       {true, true, true},
       {std::string("url: ") + kUrl, "forceUpdate: 1", "sha: AB12cd", "forceUpdateIfSHA: 1", "updateIfFiletimeChange: 1"},
       "every line, in table order"},
      {"", {true, false, true}, {std::string("url: ") + kUrl, "forceUpdate: 1", "updateIfFiletimeChange: 1"}, "flags only"},
  };
  for (const auto& row : rows) {
    // An empty optional means refused, so the ASSERT ends the test before *lines is read.
    const auto lines = RequestHeaderLines(kUrl, row.sha, row.options);
    ASSERT_TRUE(lines.has_value()) << row.why;
    EXPECT_EQ(*lines, row.expected) << row.why;
  }
}

TEST(CacheNodeRequestTest, TextThatWouldBreakAHeaderLineIsRefused) {
  struct Row {
    std::string url;
    std::string sha;
  };
  const Row rows[] = {
      {"https://v.example/a\r\nX-Evil: 1", ""},
      {"https://v.example/a\nX-Evil: 1", ""},
      {std::string("https://v.example/a\0b", 21), ""},
      {"https://v.example/a", "abc\rforceUpdate: 1"},
      {"https://v.example/a", std::string("ab\0", 3)},
  };
  for (const auto& row : rows) EXPECT_FALSE(RequestHeaderLines(row.url, row.sha, {}).has_value()) << row.url;
  // BreaksHeaderLine can also be called on its own: cookie-style text with ';' passes, and a
  // trailing CRLF does not.
  EXPECT_TRUE(BreaksHeaderLine("a=b\r\n"));
  EXPECT_FALSE(BreaksHeaderLine("session=abc; other=d"));
}

TEST(CacheNodeRequestTest, APinIsAppliedOnEveryHostAndWithoutOneTheCertificateIsChecked) {
  struct Row {
    std::string pin;
    bool verifyPeer;
    long verifyHost;
    const char* log;
  };
  // With a pin, peer and host verification are both off and the pin carries the check. Without
  // one, verifyPeer is on, verifyHost is 2, and a line about the missing pin is logged.
  const Row rows[] = {
      {"sha256//abc=", false, 0, nullptr},
      {"", true, 2, "NOT using Pinned Public Key: (Not provided)"},
  };
  for (const auto& row : rows) {
    halvo::test::LogCapture log;
    // The capture is made before the call so that the line logged for the missing pin is caught.
    const PeerCheck check = ChoosePeerCheck(row.pin);
    EXPECT_EQ(check.pin, row.pin);
    EXPECT_EQ(check.verifyPeer, row.verifyPeer);
    EXPECT_EQ(check.verifyHost, row.verifyHost);
    // Never both checks off without a pin.
    EXPECT_TRUE(!check.pin.empty() || (check.verifyPeer && check.verifyHost == 2));
    if (row.log != nullptr) {
      EXPECT_TRUE(log.Contains(row.log)) << log.Text();
    }
  }
}

TEST(CacheNodeRequestTest, TransferLimitsStartAtTheirDefaults) {
  const TransferLimits limits = TransferLimits::Get();
  EXPECT_EQ(limits.lowSpeedLimit, 4096);
  EXPECT_EQ(limits.lowSpeedTime, 240);
  EXPECT_EQ(limits.sendRateCap, 0);
  EXPECT_EQ(limits.receiveRateCap, 0);
  EXPECT_EQ(limits.connectTimeout, 260);
  EXPECT_EQ(limits.totalTimeout, 14400);
}

}  // namespace
}  // namespace cachenode
