/*
 * Checks that DisabledCookieService, used through ICookieService, takes a recorded failure without
 * effect, gives no cookie and no usage reply, and writes nothing to the log.
 */
#include "services/cookie/disabled_cookie_service.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace halvo {
namespace {

TEST(DisabledCookieServiceTest, GivesNoCookieNoReplyAndLogsNothing) {
  test::LogCapture log;
  DisabledCookieService service;
  ICookieService& cookies = service;
  cookies.RecordFailure({404, "p-1", "https://vendor.example/x.msi", "Not found", "DirectDownload"});
  EXPECT_EQ(cookies.GetCookie(180, 1, 60), std::nullopt);
  EXPECT_FALSE(cookies.ReportUsage(180).has_value());
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace halvo
