// Runs with --endpoint against our patching-service server on loopback.
#include <gtest/gtest.h>

#include "cli/composition_root.h"
#include "common/utility/crypto.h"
#include "cookie_service_standin.h"
#include "support/e2e_data.h"
#include "support/halvo_fixture.h"

namespace halvo::e2e {
namespace {

using standins::CookieServiceStandin;

// Each test points --endpoint at server_, so the calls server_ records are the only requests the
// binary sent to a patching service during that test.
class CookieE2ETest : public HalvoFixture {
 protected:
  CookieServiceStandin server_;
};

// With an empty product policy no fetch can fail or fall back to a hosted copy. The binary should
// log that it skipped the usage report, and the empty call list shows it also sent nothing.
TEST_F(CookieE2ETest, ADownloadWhereNothingFellBackSendsNoUsageReport) {
  const auto policy = WriteFile(root_ / "policy.json", kEmptyProductPolicy);
  const auto run = Run({"download", "-p", policy.string(), "--no-parent", "--mon-time", "1700000042", "--endpoint",
                        server_.Endpoint()});
  EXPECT_EQ(run.exitCode, 0) << run.log;
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->contains("patch_download_report")) << run.resultText;
  EXPECT_NE(run.log.find("Skipping cookie usage report: no failures recorded."), std::string::npos) << run.log;
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_EQ(run.log.find("Failed to report cookie usage"), std::string::npos);
}

TEST_F(CookieE2ETest, TheSignatureAndTheDivisionIdStayOutOfTheLog) {
  const auto policy = WriteFile(root_ / "policy.json", kEmptyProductPolicy);
  // This is the value a leak would put in the log: an HMAC keyed by an HKDF of the test division
  // id under the auth key version label. It is taken over "5", the same string each run below
  // passes as --mon-time.
  const auto signature =
      crypto::HmacSha256Base64(crypto::HkdfSha256(kTestDivisionId, composition_root::kAuthKeyVersionLabel), "5");
  // Both commands are checked, since either one may build cookies from the division id.
  for (const char* command : {"download", "scan"}) {
    const auto run =
        Run({command, "-p", policy.string(), "--no-parent", "--mon-time", "5", "--endpoint", server_.Endpoint()});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    EXPECT_EQ(run.log.find(kTestDivisionId), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(signature), std::string::npos) << run.log;
    // The log is searched for the id and the signature, while stdout and stderr are searched for
    // the id only.
    EXPECT_EQ(run.out.find(kTestDivisionId), std::string::npos);
    EXPECT_EQ(run.err.find(kTestDivisionId), std::string::npos);
  }
}

TEST_F(CookieE2ETest, AnAgentWithoutADivisionIdStillGetsItsResultsWithoutCookies) {
  // Without DivisionUID in the server settings there is nothing to derive cookie keys from. Both
  // commands must still exit 0 with a result file and log the no-division notice instead of
  // failing.
  RemoveServerValue("DivisionUID");
  const auto policy = WriteFile(root_ / "policy.json", kEmptyProductPolicy);
  for (const char* command : {"scan", "download"}) {
    const auto run =
        Run({command, "-p", policy.string(), "--no-parent", "--mon-time", "7", "--endpoint", server_.Endpoint()});
    EXPECT_EQ(run.exitCode, 0) << run.log;
    ASSERT_TRUE(run.result.has_value()) << command;
    EXPECT_NE(run.log.find(composition_root::kNoDivisionIdForCookies), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("Failed to execute KeltoHalvo"), std::string::npos) << run.log;
  }
  // This is checked once after both commands, so neither run called the patching service.
  EXPECT_TRUE(server_.Calls().empty());
}

}  // namespace
}  // namespace halvo::e2e
