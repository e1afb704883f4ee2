/*
 * Tests the gRPC transport client against an in-process cookie service standin that answers from a
 * script and records each call's method, metadata, deadline and request. A table test checks which
 * endpoints get a plaintext channel. The fixture tests build a client over the standin's endpoint,
 * with the fixture's temporary folder as the last argument, and check the replies, what reached
 * the wire and what was logged.
 */
#include "infrastructure/transport/grpc/grpc_transport_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cookie_service_standin.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standins::CookieAnswer;
using standins::CookieServiceStandin;
using grpc_transport_client::ChannelSecurity;

constexpr const char* kAuthId = "1700000123";
constexpr const char* kSignature = "q4Yq2mJrVq0m8sY1mC9b1J0x1D8mR3o8y0H7m1F4cXo=";

// A loopback port nobody listens on.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address is zero-initialised, so port 0 lets bind take a free port; getsockname reads that
  // port back, and closing the socket leaves it with no listener.
  socklen_t size = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class GrpcTransportClientTest : public testing::Test {
 protected:
  // The temporary folder is where the client looks for a CA bundle; it stays empty, which the
  // host-name test relies on.
  std::unique_ptr<ITransportClient> Client(const std::string& endpoint) {
    return grpc_transport_client::MakeTransportClient(endpoint, kAuthId, kSignature, temp_.Path());
  }

  test::TempFolder temp_;
  CookieServiceStandin server_;
};

TEST(GrpcTransportSecurityTest, OnlyLiteralLoopbackEndpointsArePlaintext) {
  struct Row {
    const char* endpoint;
    ChannelSecurity security;
  };
  // Plaintext is used only for literal loopback: any 127.x address or ::1, an ipv4: list whose
  // every address is loopback, or a dns target with no authority. A host name (even localhost), a
  // list with one non-loopback address, a dns authority, a broken bracket, a unix socket or a
  // loopback-looking host name all take TLS.
  const Row rows[] = {
      {"127.0.0.1:50051", ChannelSecurity::Plaintext},
      {"127.3.4.5:1", ChannelSecurity::Plaintext},
      {"127.0.0.1", ChannelSecurity::Plaintext},
      {"[::1]:50051", ChannelSecurity::Plaintext},
      {"::1", ChannelSecurity::Plaintext},
      {"ipv4:127.0.0.1:1,127.0.0.2:2", ChannelSecurity::Plaintext},
      {"ipv6:[::1]:443", ChannelSecurity::Plaintext},
      {"dns:///127.0.0.1:443", ChannelSecurity::Plaintext},
      {"localhost:50051", ChannelSecurity::Tls},
      {"patching.keltormm.example:443", ChannelSecurity::Tls},
      {"10.0.0.5:50051", ChannelSecurity::Tls},
      {"128.0.0.1:50051", ChannelSecurity::Tls},
      {"ipv4:127.0.0.1:1,10.0.0.1:2", ChannelSecurity::Tls},
      {"[::2]:50051", ChannelSecurity::Tls},
      {"[::1:50051", ChannelSecurity::Tls},
      {"dns://8.8.8.8/127.0.0.1:443", ChannelSecurity::Tls},
      {"unix:/tmp/socket", ChannelSecurity::Tls},
      {"127.0.0.1.evil.example:443", ChannelSecurity::Tls},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(grpc_transport_client::SecurityFor(row.endpoint), row.security) << row.endpoint;
  }
}

TEST_F(GrpcTransportClientTest, AnEmptyEndpointGivesTheDisabledClient) {
  test::LogCapture log;
  auto client = Client("");
  ASSERT_NE(dynamic_cast<DisabledTransportClient*>(client.get()), nullptr);
  // The disabled client answers both calls with NoReply, and the check below shows it logs
  // nothing.
  EXPECT_EQ(client->RequestCookie(1000), tl::make_unexpected(TransportError::NoReply));
  EXPECT_EQ(client->ReportCookieUsage(CookieUsage{1, "7", {}}, 1000), tl::make_unexpected(TransportError::NoReply));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(GrpcTransportClientTest, EveryCallCarriesTheMetadataAndItsDeadline) {
  server_.ScriptCookies({CookieAnswer::RawCookie("Y29va2ll", 3600)});
  auto client = Client(server_.Endpoint());
  std::vector<std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>> spans;
  auto start = std::chrono::system_clock::now();
  // The two calls use very different time-outs, 180000 ms here and 2500 ms for the report, so each
  // deadline is checked against its own.
  const auto reply = client->RequestCookie(180000);
  spans.emplace_back(start, std::chrono::system_clock::now());
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->success);
  EXPECT_EQ(reply->ttl_seconds, 3600u);
  EXPECT_EQ(reply->cookie_value, "Y29va2ll");
  start = std::chrono::system_clock::now();
  ASSERT_TRUE(client->ReportCookieUsage(CookieUsage{0, kAuthId, {}}, 2500).has_value());
  spans.emplace_back(start, std::chrono::system_clock::now());

  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, CookieServiceStandin::kRequestCookie);
  EXPECT_EQ(calls[1].method, CookieServiceStandin::kReportCookieUsage);
  const std::vector<std::chrono::milliseconds> timeouts = {180000ms, 2500ms};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::multimap<std::string, std::string> expected = {{"x-auth-id", kAuthId}, {"x-auth-signature", kSignature}};
    EXPECT_EQ(calls[i].metadata, expected);
    // The deadline is absolute: the call's start plus the time-out (the wire rounds a long
    // time-out up to whole seconds).
    EXPECT_GE(calls[i].deadline, spans[i].first + timeouts[i] - 50ms);
    // For the first call, the deadline must lie between its start plus 179950 ms and its end plus
    // 181050 ms: 50 ms of clock slack below, and up to a second of rounding plus the same slack
    // above.
    EXPECT_LE(calls[i].deadline, spans[i].second + timeouts[i] + 1050ms);
  }
  // The cookie request has no fields, so its body is zero bytes.
  EXPECT_EQ(calls[0].requestBytes, "");
}

TEST_F(GrpcTransportClientTest, UsageReportsKeepTheOrderOfTheFailures) {
  // The three failures have a positive, a negative and a zero status, with empty strings in
  // different fields, so any dropped field or reordering shows in the comparison below.
  const CookieUsage usage{3, "42",
                          {{404, "p-1", "https://a.example/1", "Not found", "DirectDownload"},
                           {-5, "p-2", "https://b.example/2", "", "CacheNode"},
                           {0, "p-3", "", "timeout", "DirectDownload"}}};
  // The standin answers the reports in script order: the first is accepted, the second refused.
  server_.ScriptUsageReports({CookieAnswer::Accepted(), CookieAnswer::Refused("stale execution")});
  auto client = Client(server_.Endpoint());
  const auto accepted = client->ReportCookieUsage(usage, 5000);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->success);
  // Capture starts here, so the log text covers only the refused call.
  test::LogCapture log;
  // A refusal is the caller's business: handed back unchanged, not logged here.
  const auto refused = client->ReportCookieUsage(CookieUsage{0, "42", {}}, 5000);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->error_message, "stale execution");
  EXPECT_EQ(log.Text(), "");

  const auto reports = server_.CallsOf(CookieServiceStandin::kReportCookieUsage);
  ASSERT_EQ(reports.size(), 2u);
  const auto& sent = reports[0].usage;
  EXPECT_EQ(sent.total_cookie_requests, 3u);
  EXPECT_EQ(sent.execution_id, "42");
  ASSERT_EQ(sent.failures.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent.failures[i].http_status_code, usage.failures[i].http_status_code);
    EXPECT_EQ(sent.failures[i].patch_id, usage.failures[i].patch_id);
    EXPECT_EQ(sent.failures[i].failed_url, usage.failures[i].failed_url);
    EXPECT_EQ(sent.failures[i].error_message, usage.failures[i].error_message);
    EXPECT_EQ(sent.failures[i].download_source, usage.failures[i].download_source);
  }
  EXPECT_TRUE(reports[1].usage.failures.empty());
}

TEST_F(GrpcTransportClientTest, AFailedCallIsLoggedWithItsStatusAndTheClientStaysUsable) {
  struct Row {
    CookieAnswer answer;
    std::int64_t timeoutMs;
    std::string logged;
    TransportError error;
  };
  // The two scripted failures come back as NoReply with their status logged. The silent answer
  // lets the 300 ms deadline run out, which is logged as status 4 and mapped to DeadlineExceeded.
  const Row rows[] = {
      {CookieAnswer::Failure(16, "bad signature"), 5000, "'bad signature' (code: '16')", TransportError::NoReply},
      {CookieAnswer::Failure(13, "boom"), 5000, "'boom' (code: '13')", TransportError::NoReply},
      {CookieAnswer::Silence(), 300, "'Deadline Exceeded' (code: '4')", TransportError::DeadlineExceeded},
  };
  auto client = Client(server_.Endpoint());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.logged);
    // Both methods get the same scripted answer, so each call in the row meets it.
    server_.ScriptCookies({row.answer});
    server_.ScriptUsageReports({row.answer});
    test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->RequestCookie(row.timeoutMs), tl::make_unexpected(row.error));
    EXPECT_EQ(client->ReportCookieUsage(CookieUsage{1, "1", {}}, row.timeoutMs), tl::make_unexpected(row.error));
    // This bounds the whole row, so a silent server cannot hold a call far past its short deadline
    // unnoticed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(log.Contains("Failed to request cookie: " + row.logged)) << log.Text();
    EXPECT_TRUE(log.Contains("Failed to report cookie usage: " + row.logged)) << log.Text();
  }
  // After three failed rows, the same client still gets an answer through, here a refusal with its
  // message.
  server_.ScriptCookies({CookieAnswer::Refused("none left")});
  const auto after = client->RequestCookie(5000);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->error_message, "none left");
}

TEST_F(GrpcTransportClientTest, AnUnreachableEndpointFailsWithinTheDeadline) {
  auto client = Client("127.0.0.1:" + std::to_string(ClosedPort()));
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->RequestCookie(2000).has_value());
  // The refused connection must end the call within the 2000 ms deadline plus 500 ms of slack.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(log.Contains("Failed to request cookie: '")) << log.Text();
}

TEST_F(GrpcTransportClientTest, AHostNameTakesTlsSoNothingReachesAPlaintextServer) {
  test::LogCapture log;
  // localhost takes TLS by the table above, while the standin speaks plaintext, so the handshake
  // fails and the standin records no call.
  auto client = Client("localhost:" + std::to_string(server_.Port()));
  EXPECT_FALSE(client->RequestCookie(2000).has_value());
  EXPECT_TRUE(server_.Calls().empty());
  EXPECT_TRUE(log.Contains("CA certificate file not found in the specified directory: " + temp_.Path().string() +
                           " (looked for curl-ca-bundle.crt and keltormm-curl-ca-bundle.crt); the system's trusted "
                           "roots are used instead"))
      << log.Text();
  // The signature sent as metadata must not appear in the log, even when the call fails.
  EXPECT_EQ(log.Text().find(kSignature), std::string::npos);
}

}  // namespace
}  // namespace halvo
