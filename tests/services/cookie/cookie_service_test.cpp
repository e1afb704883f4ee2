/*
 * Tests CookieService. GetCookie asks the transport for an encrypted cookie, up to a given number
 * of attempts, and opens it with the division key. It caches the result and reuses it until ttl
 * less an offset has passed on the injected ManualClock. ReportUsage sends the run's request count
 * and recorded failures, and clears them only when the report is accepted. A call that times out
 * stops further calls to the service for the rest of the run. Tests queue replies on the
 * transport, then read back its recorded timeouts and reports.
 */
#include "services/cookie/cookie_service.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/utility/string_utils.h"
#include "cookie_service_standin.h"
#include "fakes/fake_transport_client.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using standins::EncryptCookie;

// The service is built with this key and Good encrypts with it, so only replies made by Good open
// correctly.
constexpr const char* kKey = "division-7f3a";
constexpr const char* kExecutionId = "1700000000";
constexpr const char* kPlainCookie = "hosted-session=9b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e; Path=/";

// A successful reply carrying `ttl` and `plain` encrypted under kKey, with an empty message.
CookieReply Good(std::uint64_t ttl, const std::string& plain = kPlainCookie) {
  return CookieReply{true, ttl, EncryptCookie(plain, kKey), ""};
}
CookieReply Refused(const std::string& message) { return CookieReply{false, 0, "", message}; }
// The URL is built from the patch id, so report checks can match a failure to its URL.
CookieFailureRecord Failure(int code, const std::string& patchId, const std::string& source = "DirectDownload") {
  return CookieFailureRecord{code, patchId, "https://vendor.example/" + patchId + ".msi", "HTTP error", source};
}

class CookieServiceTest : public testing::Test {
 protected:
  // Loops call this again for each row to get a fresh service and clock. It takes whatever
  // `transport_` holds then, which is why the rows swap in a new transport at their end.
  void SetUp() override {
    auto clock = std::make_unique<test::ManualClock>();
    // The raw pointer lets tests move time after the service takes ownership of the clock.
    clock_ = clock.get();
    service_ = std::make_unique<CookieService>(kExecutionId, transport_, kKey, std::move(clock));
  }
  std::shared_ptr<test::FakeTransportClient> transport_ = std::make_shared<test::FakeTransportClient>();
  test::ManualClock* clock_ = nullptr;
  std::unique_ptr<CookieService> service_;
};

TEST_F(CookieServiceTest, ACookieIsReusedUntilItsTtlLessTheOffsetHasPassed) {
  struct Row {
    std::uint64_t ttl;
    std::int64_t offset;
    double secondsLater;
    bool reused;
    const char* why;
  };
  // A cookie is reused while elapsed is less than ttl − offset. For example, 3600 − 300 = 3300, so
  // at 3299.9 s it is reused and at 3300 s it is not. An offset of the whole ttl or more is never
  // reused.
  const Row rows[] = {
      {3600, 300, 3299.9, true, "just before ttl - offset"},
      {3600, 300, 3300, false, "at ttl - offset"},
      {3600, 60, 3539, true, "a smaller offset keeps it longer"},
      {3600, 3600, 0, false, "an offset of the whole ttl never reuses"},
      {3600, 4000, 0, false, "an offset beyond the ttl never reuses"},
      {10, 0, 9.5, true, "no offset"},
      {std::numeric_limits<std::uint64_t>::max(), 300, 1e9, true, "a ttl beyond the clock's range never runs out"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    SetUp();
    transport_->cookieReplies = {Good(row.ttl, "first-cookie"), Good(row.ttl, "second-cookie")};
    ASSERT_EQ(service_->GetCookie(180, 1, row.offset), "first-cookie");
    clock_->AdvanceSeconds(row.secondsLater);
    test::LogCapture log;
    const auto second = service_->GetCookie(180, 1, row.offset);
    // The logged elapsed time is whole seconds, truncated, so 3299.9 logs as 3299.
    const auto elapsed = static_cast<long>(row.secondsLater);
    // The reuse line shows the ttl capped at the int64 maximum, while the expiry line shows it as
    // received.
    const auto ttl = std::min<std::uint64_t>(row.ttl, std::numeric_limits<std::int64_t>::max());
    if (row.reused) {
      EXPECT_EQ(second, "first-cookie");
      // A single recorded request means the second call was served from the cache.
      EXPECT_EQ(transport_->cookieTimeouts.size(), 1u);
      EXPECT_TRUE(log.Contains(fmt::format("Using cached cookie. ttl={}s, elapsed={}s", ttl, elapsed))) << log.Text();
    } else {
      EXPECT_EQ(second, "second-cookie");
      EXPECT_EQ(transport_->cookieTimeouts.size(), 2u);
      EXPECT_TRUE(log.Contains(fmt::format("Cached cookie expired. ttl={}s, elapsed={}s, pre_expire_offset={}s", row.ttl,
                                           elapsed, row.offset)))
          << log.Text();
      EXPECT_TRUE(log.Contains(fmt::format("Cookie cached. ttl={}s", row.ttl)));
    }
    transport_ = std::make_shared<test::FakeTransportClient>();
  }
}

TEST_F(CookieServiceTest, TheCookieIsTimedFromBeforeTheFirstAttempt) {
  // Two failed attempts take 100 s each; the cookie's life starts before them.
  struct SlowTransport : test::FakeTransportClient {
    test::ManualClock* clock = nullptr;
    // Each request moves the clock 100 s, so the three attempts end at 300 s.
    TransportResult<CookieReply> RequestCookie(std::int64_t timeoutMs) override {
      clock->AdvanceSeconds(100);
      return FakeTransportClient::RequestCookie(timeoutMs);
    }
  };
  auto slow = std::make_shared<SlowTransport>();
  auto clock = std::make_unique<test::ManualClock>();
  slow->clock = clock.get();
  auto* manual = clock.get();
  CookieService service(kExecutionId, slow, kKey, std::move(clock));
  slow->cookieReplies = {std::nullopt, Refused("busy"), Good(1000)};
  ASSERT_EQ(service.GetCookie(180, 3, 0), kPlainCookie);
  // The clock now reads 999 s since the first attempt began, inside the 1000 s ttl. Counting from
  // the success at 300 s would leave much more time.
  manual->AdvanceSeconds(1000 - 300 - 1);  // 999 s after the first attempt began
  EXPECT_EQ(service.GetCookie(180, 1, 0), kPlainCookie);
  EXPECT_EQ(slow->cookieTimeouts.size(), 3u);
  manual->AdvanceSeconds(1);
  slow->cookieReplies = {Good(1000, "renewed")};
  EXPECT_EQ(service.GetCookie(180, 1, 0), "renewed");
}

TEST_F(CookieServiceTest, AttemptsFollowOneAnotherUntilOneSucceeds) {
  test::LogCapture log;
  transport_->cookieReplies = {std::nullopt, Refused("quota exceeded"), Good(600)};
  EXPECT_EQ(service_->GetCookie(180, 3, 60), kPlainCookie);
  // The 180 s timeout reaches the transport as 180000 ms on every attempt.
  EXPECT_EQ(transport_->cookieTimeouts, (std::vector<std::int64_t>{180000, 180000, 180000}));
  const auto text = log.Text();
  EXPECT_NE(text.find("Requesting new cookie from server. Timeout=180s, max_attempts=3"), std::string::npos);
  EXPECT_NE(text.find("Attempt 1 to fetch cookie failed: transport error"), std::string::npos);
  EXPECT_NE(text.find("Attempt 2 to fetch cookie failed: quota exceeded"), std::string::npos);
  // Only the two failures are logged; a missing reply is logged as "transport error".
  EXPECT_EQ(log.Count("to fetch cookie failed"), 2);
  EXPECT_NE(text.find("Cookie cached. ttl=600s"), std::string::npos);
}

// The service's refusal text comes from outside: a 3 MB one is cut in its log line.
TEST_F(CookieServiceTest, AHugeRefusalTextIsCutInTheLog) {
  test::LogCapture log;
  transport_->cookieReplies = {Refused("quota " + std::string(3'000'000, 'q')), Good(600)};
  EXPECT_EQ(service_->GetCookie(180, 2, 60), kPlainCookie);
  EXPECT_EQ(log.Count("Attempt 1 to fetch cookie failed: quota qqq"), 1);
  EXPECT_EQ(log.Count(" bytes left out)"), 1);
  // The cut line stays near 1,000,000 bytes, with the number of bytes left out noted at its end.
  EXPECT_LE(log.LongestLine(), 1'000'000u + 200);
}

TEST_F(CookieServiceTest, ACookieThatCannotBeUsedIsRefusedAndNotCached) {
  struct Row {
    std::vector<std::optional<CookieReply>> replies;
    int maxAttempts;
    std::vector<std::string> logged;
    std::size_t requests;
    const char* why;
  };
  // Thirty-two filler bytes, encoded: enough for salt and IV but nothing after them.
  const std::string thirtyTwoBytes = string_utils::Base64Encode(std::string(32, '\x5a'));
  // With a maximum of 0 attempts, no request is made. An empty cookie or one that fails to decrypt
  // ends the call after one request, even when more attempts are allowed.
  const Row rows[] = {
      {{}, 0, {"Requesting new cookie from server. Timeout=180s, max_attempts=0", "All attempts to fetch a new cookie failed."}, 0,
       "no attempt allowed"},
      {{Refused("denied"), std::nullopt}, 2,
       {"Attempt 1 to fetch cookie failed: denied", "Attempt 2 to fetch cookie failed: transport error",
        "All attempts to fetch a new cookie failed."},
       2, "every attempt fails"},
      {{CookieReply{true, 600, "", ""}}, 3, {"Received empty cookie from server."}, 1, "empty cookie, no retry"},
      {{CookieReply{true, 600, "!!!!", ""}}, 1,
       {"Exception during cookie decryption: Invalid Base64 ciphertext", "Failed to decrypt the received cookie."}, 1,
       "not Base64"},
      {{CookieReply{true, 600, string_utils::Base64Encode("short"), ""}}, 1,
       {"Exception during cookie decryption: Encrypted data too small", "Failed to decrypt the received cookie."}, 1,
       "shorter than salt and IV"},
      {{CookieReply{true, 600, thirtyTwoBytes, ""}}, 1, {"Failed to decrypt the received cookie."}, 1,
       "salt and IV only: opens to nothing"},
      {{CookieReply{true, 600, EncryptCookie(kPlainCookie, "another-division"), ""}}, 1,
       {"The received cookie does not open to text.", "Failed to decrypt the received cookie."}, 1,
       "encrypted under another key"},
      {{CookieReply{true, 600, EncryptCookie("a\r\nSet-Cookie: x", kKey), ""}}, 1,
       {"The received cookie does not open to text.", "Failed to decrypt the received cookie."}, 1,
       "control characters cannot go into a header"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    SetUp();
    transport_->cookieReplies.assign(row.replies.begin(), row.replies.end());
    test::LogCapture log;
    EXPECT_EQ(service_->GetCookie(180, row.maxAttempts, 60), std::nullopt);
    EXPECT_EQ(transport_->cookieTimeouts.size(), row.requests);
    for (const auto& line : row.logged) EXPECT_TRUE(log.Contains(line)) << line << "\n" << log.Text();
    // No row may cache anything.
    EXPECT_FALSE(log.Contains("Cookie cached"));
    // Nothing was cached: the next call asks the service again.
    transport_->cookieReplies = {Good(600)};
    EXPECT_EQ(service_->GetCookie(180, 1, 60), kPlainCookie);
    // The request count grows by one, showing that the follow-up call went to the transport.
    EXPECT_EQ(transport_->cookieTimeouts.size(), row.requests + 1);
    transport_ = std::make_shared<test::FakeTransportClient>();
  }
}

TEST_F(CookieServiceTest, AFailedRenewalKeepsTheExpiredCookieButDoesNotHandItOut) {
  transport_->cookieReplies = {Good(100)};
  ASSERT_EQ(service_->GetCookie(180, 1, 0), kPlainCookie);
  clock_->AdvanceSeconds(200);
  transport_->cookieReplies = {Refused("down")};
  EXPECT_EQ(service_->GetCookie(180, 1, 0), std::nullopt);
  test::LogCapture log;
  transport_->cookieReplies = {Good(100, "fresh")};
  EXPECT_EQ(service_->GetCookie(180, 1, 0), "fresh");
  // Elapsed time is measured from the expired cookie, which was kept through the failed renewal.
  EXPECT_TRUE(log.Contains("Cached cookie expired. ttl=100s, elapsed=200s, pre_expire_offset=0s"));
}

TEST_F(CookieServiceTest, TheLogNeverShowsTheCookieOrItsKey) {
  test::LogCapture log;
  // The second reply fails to decrypt. Even on that path, the log must not show the plain cookie,
  // the key or the ciphertext.
  transport_->cookieReplies = {Good(3600), CookieReply{true, 60, EncryptCookie(kPlainCookie, "other"), ""}};
  ASSERT_EQ(service_->GetCookie(180, 1, 60), kPlainCookie);
  clock_->AdvanceSeconds(3600);
  EXPECT_EQ(service_->GetCookie(180, 1, 60), std::nullopt);
  const auto text = log.Text();
  EXPECT_EQ(text.find("hosted-session"), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find(EncryptCookie(kPlainCookie, kKey)), std::string::npos);
}

TEST_F(CookieServiceTest, UsageIsReportedOnlyWithFailuresAndClearedOnlyWhenAccepted) {
  {
    test::LogCapture log;
    EXPECT_EQ(service_->ReportUsage(180), std::nullopt);
    EXPECT_TRUE(transport_->reports.empty());
    // With no failures recorded, nothing is sent.
    EXPECT_TRUE(log.Contains("Skipping cookie usage report: no failures recorded."));
  }
  transport_->cookieReplies = {Good(3600)};
  service_->GetCookie(180, 1, 60);  // asks the service
  // Calls answered from the cache still count toward total_cookie_requests.
  service_->GetCookie(180, 1, 60);  // from the cache, still counted
  service_->RecordFailure(Failure(404, "p-1", "CacheNode"));
  service_->RecordFailure(Failure(-1, "p-2"));

  // Refused, then no reply: everything is kept and sent again with what came meanwhile.
  transport_->usageReplies = {CookieUsageReply{false, "try later"}, std::nullopt, CookieUsageReply{true, ""}};
  {
    test::LogCapture log;
    // A refused report and a report with no reply both return nothing and keep the data for the
    // next try.
    EXPECT_EQ(service_->ReportUsage(180), std::nullopt);
    EXPECT_EQ(service_->ReportUsage(180), std::nullopt);
    EXPECT_EQ(log.Count("Failed to report cookie usage."), 2);
  }
  service_->GetCookie(180, 1, 60);
  service_->RecordFailure(Failure(500, "p-3"));
  const auto accepted = service_->ReportUsage(30);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->success);

  ASSERT_EQ(transport_->reports.size(), 3u);
  // Each report carries its own timeout, converted to milliseconds.
  EXPECT_EQ(transport_->reportTimeouts, (std::vector<std::int64_t>{180000, 180000, 30000}));
  for (std::size_t i = 0; i < 2; ++i) {
    // The first two reports carried only the two requests and two failures known at that time.
    EXPECT_EQ(transport_->reports[i].total_cookie_requests, 2u);
    ASSERT_EQ(transport_->reports[i].failures.size(), 2u);
  }
  const auto& last = transport_->reports[2];
  EXPECT_EQ(last.execution_id, kExecutionId);
  EXPECT_EQ(last.total_cookie_requests, 3u);
  ASSERT_EQ(last.failures.size(), 3u);
  const std::vector<std::string> ids = {last.failures[0].patch_id, last.failures[1].patch_id, last.failures[2].patch_id};
  // Failures are sent in the order they were recorded.
  EXPECT_EQ(ids, (std::vector<std::string>{"p-1", "p-2", "p-3"}));
  EXPECT_EQ(last.failures[0].http_status_code, 404);
  EXPECT_EQ(last.failures[0].download_source, "CacheNode");
  EXPECT_EQ(last.failures[0].failed_url, "https://vendor.example/p-1.msi");
  EXPECT_EQ(last.failures[1].http_status_code, -1);

  // After an accepted report the run starts over: nothing to send.
  test::LogCapture log;
  EXPECT_EQ(service_->ReportUsage(180), std::nullopt);
  EXPECT_EQ(transport_->reports.size(), 3u);
  EXPECT_TRUE(log.Contains("Skipping cookie usage report: no failures recorded."));
  service_->RecordFailure(Failure(404, "p-4"));
  transport_->usageReplies = {CookieUsageReply{true, ""}};
  ASSERT_TRUE(service_->ReportUsage(180).has_value());
  // No GetCookie call has happened since acceptance, so the count restarts at 0.
  EXPECT_EQ(transport_->reports.back().total_cookie_requests, 0u);
  EXPECT_EQ(transport_->reports.back().failures.size(), 1u);
}

TEST_F(CookieServiceTest, AServiceThatLetACallTimeOutIsNotWaitedForAgainInTheRun) {
  struct Row {
    bool reportFirst;  // the time-out comes from a usage report instead of a cookie request
    const char* why;
  };
  const Row rows[] = {{false, "a cookie request timed out"}, {true, "a usage report timed out"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    SetUp();
    test::LogCapture log;
    service_->RecordFailure(Failure(404, "p-1"));
    if (row.reportFirst) {
      transport_->usageReplies = {TransportError::DeadlineExceeded};
      EXPECT_EQ(service_->ReportUsage(180), std::nullopt);
    } else {
      // The other attempts of the same request are not made either.
      transport_->cookieReplies = {TransportError::DeadlineExceeded, Good(600)};
      EXPECT_EQ(service_->GetCookie(180, 3, 60), std::nullopt);
      // The one time-out ends the call even though three attempts were allowed.
      EXPECT_EQ(transport_->cookieTimeouts.size(), 1u);
    }
    transport_->cookieReplies = {Good(600)};
    EXPECT_EQ(service_->GetCookie(180, 1, 60), std::nullopt);
    EXPECT_EQ(service_->GetCookie(180, 1, 60), std::nullopt);
    // Both later calls are skipped without reaching the transport.
    EXPECT_EQ(transport_->cookieTimeouts.size(), row.reportFirst ? 0u : 1u);
    EXPECT_EQ(log.Count(cookie_service::kSkippingRequestUnanswered), 2) << log.Text();

    // The usage report is still tried once; after it too went unanswered, not again.
    transport_->usageReplies = {TransportError::DeadlineExceeded, CookieUsageReply{true, ""}};
    EXPECT_EQ(service_->ReportUsage(180), std::nullopt);
    EXPECT_EQ(service_->ReportUsage(180), std::nullopt);
    // After a timed-out report, no further report is sent.
    EXPECT_EQ(transport_->reports.size(), 1u);
    // Calls that were skipped still count: one timed-out request plus two skipped ones make 3.
    if (!row.reportFirst) EXPECT_EQ(transport_->reports[0].total_cookie_requests, 3u);
    EXPECT_TRUE(log.Contains(cookie_service::kSkippingReportUnanswered)) << log.Text();
    transport_ = std::make_shared<test::FakeTransportClient>();
  }

  // A report sent after a cookie request timed out can still be accepted.
  SetUp();  // with the fresh transport
  transport_->cookieReplies = {TransportError::DeadlineExceeded};
  EXPECT_EQ(service_->GetCookie(180, 1, 60), std::nullopt);
  service_->RecordFailure(Failure(404, "p-2"));
  transport_->usageReplies = {CookieUsageReply{true, ""}};
  // A cookie time-out does not stop the usage report, which is still sent and accepted.
  EXPECT_TRUE(service_->ReportUsage(180).has_value());
  // Failures other than a time-out leave later requests as they were.
  transport_ = std::make_shared<test::FakeTransportClient>();
  SetUp();
  transport_->cookieReplies = {TransportError::NoReply, std::nullopt, Good(600)};
  EXPECT_EQ(service_->GetCookie(180, 2, 60), std::nullopt);
  // NoReply and a missing reply are not time-outs, so the next call reaches the transport and gets
  // a cookie.
  EXPECT_EQ(service_->GetCookie(180, 1, 60), kPlainCookie);
}

// IsCookieText accepts only printable, well-formed UTF-8. It refuses tab, newline, NUL, DEL, a
// lead byte followed by a non-continuation byte, and bytes that never occur in UTF-8, while a
// valid two-byte sequence passes.
TEST(CookieTextTest, OnlyPrintableUtf8IsCookieText) {
  struct Row {
    std::string text;
    bool cookie;
  };
  const Row rows[] = {
      {"session=abc; Path=/", true}, {"caf\xc3\xa9=1", true}, {"tab\there", false}, {"line\nbreak", false},
      {std::string("nul\0x", 5), false}, {"del\x7f", false},  {"\xc3\x28", false},   {"\xff\xfe", false},
  };
  for (const auto& row : rows) EXPECT_EQ(cookie_service::IsCookieText(row.text), row.cookie) << row.text;
}

}  // namespace
}  // namespace halvo
