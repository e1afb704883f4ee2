// The download stage's cookie usage report, from an engine that fell back to a hosted copy
// through the real cookie service and transport to our patching-service server.
#include <gtest/gtest.h>

#include "cookie_service_standin.h"
#include "infrastructure/transport/grpc/grpc_transport_client.h"
#include "patch_manager_world.h"
#include "services/cookie/cookie_service.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using standins::CookieAnswer;
using standins::CookieServiceStandin;

constexpr const char* kCookieDivision = "division-for-cookies";
constexpr const char* kUsageExecutionId = "1700000555";

class ReporterOf : public ICookieUsageReporter {
 public:
  explicit ReporterOf(std::shared_ptr<ICookieService> cookies) : cookies_(std::move(cookies)) {}
  void ReportUsage(std::int64_t timeoutSeconds) override { cookies_->ReportUsage(timeoutSeconds); }

 private:
  std::shared_ptr<ICookieService> cookies_;
};

class PatchManagerCookieUsageTest : public testing::Test {
 protected:
  void SetUp() override {
    world_.Offer(PatchLibrary::Catalog, {.id = "c-1", .productId = "C"});
    world_.Offer(PatchLibrary::Catalog, {.id = "c-2", .productId = "D"});
    cookies_ = std::make_shared<CookieService>(
        kUsageExecutionId,
        grpc_transport_client::MakeTransportClient(server_.Endpoint(), kUsageExecutionId, "signature", {}),
        kCookieDivision);
  }

  // The catalog engine's way: each entry's download fails, is recorded, and the hosted
  // copy is fetched with a cookie.
  void EngineFallsBackFor(std::vector<std::string> patchIds) {
    world_.Engine(PatchLibrary::Catalog).downloadFunction = [this, patchIds](const std::vector<PatchReportEntry>&) {
      for (const auto& id : patchIds) {
        cookies_->RecordFailure({503, id, "https://vendor.example/" + id, "Service Unavailable", "DirectDownload"});
        cookies_->GetCookie(180, 1, 60);
      }
      return DownloadResult{};
    };
  }

  std::unique_ptr<PatchManager> Manager() {
    return std::make_unique<PatchManager>(world_.providers, world_.systemInfo, world_.storage, world_.settings,
                                          world_.paths, world_.cache, true, std::make_shared<ReporterOf>(cookies_));
  }

  CookieServiceStandin server_;
  test::World world_;
  std::shared_ptr<CookieService> cookies_;
};

TEST_F(PatchManagerCookieUsageTest, ADownloadThatFellBackSendsExactlyOneReport) {
  server_.ScriptCookies({CookieAnswer::Cookie("hosted=1", 3600, kCookieDivision)});
  EngineFallsBackFor({"c-1", "c-2"});
  Manager()->Download(world_.Policy());

  ASSERT_EQ(server_.CallsOf(CookieServiceStandin::kRequestCookie).size(), 1u);  // the second came from the cache
  const auto reports = server_.CallsOf(CookieServiceStandin::kReportCookieUsage);
  ASSERT_EQ(reports.size(), 1u);
  const auto& usage = reports[0].usage;
  EXPECT_EQ(usage.execution_id, kUsageExecutionId);
  EXPECT_EQ(usage.total_cookie_requests, 2u);
  ASSERT_EQ(usage.failures.size(), 2u);
  EXPECT_EQ(usage.failures[0].patch_id, "c-1");
  EXPECT_EQ(usage.failures[1].patch_id, "c-2");
  EXPECT_EQ(usage.failures[0].http_status_code, 503);
  // The wire rounds a long time-out up to whole seconds.
  EXPECT_LE(reports[0].DeadlineAfterReceipt(), std::chrono::seconds(181));
  EXPECT_GT(reports[0].DeadlineAfterReceipt(), std::chrono::seconds(170));
}

TEST_F(PatchManagerCookieUsageTest, ARefusedReportIsSentAgainAtTheNextFlush) {
  server_.ScriptUsageReports({CookieAnswer::Refused("try later")});
  EngineFallsBackFor({"c-1"});
  test::LogCapture log;
  Manager()->Download(world_.Policy());
  EXPECT_TRUE(log.Contains("Failed to report cookie usage."));

  // Nothing fell back this time; the kept record still goes out, with the refused count.
  EngineFallsBackFor({});
  Manager()->Download(world_.Policy());
  const auto reports = server_.CallsOf(CookieServiceStandin::kReportCookieUsage);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& report : reports) {
    ASSERT_EQ(report.usage.failures.size(), 1u);
    EXPECT_EQ(report.usage.failures[0].patch_id, "c-1");
    EXPECT_EQ(report.usage.total_cookie_requests, 1u);
  }
  // Accepted: the third flush has nothing to send.
  Manager()->Download(world_.Policy());
  EXPECT_EQ(server_.CallsOf(CookieServiceStandin::kReportCookieUsage).size(), 2u);
}

TEST_F(PatchManagerCookieUsageTest, WithoutAFallBackNothingIsSent) {
  EngineFallsBackFor({});
  Manager()->Download(world_.Policy());
  EXPECT_TRUE(server_.Calls().empty());
}

}  // namespace
}  // namespace halvo
