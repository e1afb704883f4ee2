// The bytes the patching service receives and sends: the generated messages on the wire.
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/transport/grpc/grpc_transport_client.h"
#include "patching.grpc.pb.h"

namespace halvo {
namespace {

// Each byte becomes two uppercase hex digits, separated by single spaces. Reading through unsigned
// char keeps bytes above 0x7F positive, so 0xFF indexes F and F and prints "FF".
std::string SpacedHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const unsigned char byte : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

patching::CookieTriggeredFailure ProtoFailure(int code, const std::string& patchId) {
  patching::CookieTriggeredFailure failure;
  failure.set_http_status_code(code);
  failure.set_patch_id(patchId);
  return failure;
}

TEST(PatchingProtocolTest, MessagesSerialiseFieldByFieldSkippingZeroValues) {
  struct Row {
    std::string bytes;
    std::string hex;
    const char* why;
  };
  patching::CookieResponse response;
  response.set_success(true);
  response.set_ttl_seconds(3600);
  response.set_cookie_value("c");
  response.set_error_message("e");

  patching::CookieUsageReport onlyId;
  onlyId.set_execution_id("7");

  patching::CookieUsageReport report;
  report.set_total_cookie_requests(2);
  report.set_execution_id("9");
  *report.add_cookie_triggered_failures() = ProtoFailure(404, "a");
  *report.add_cookie_triggered_failures() = ProtoFailure(0, "b");

  patching::CookieTriggeredFailure full = ProtoFailure(-1, "p");
  full.set_failed_url("u");
  full.set_error_message("m");
  full.set_download_source("CacheNode");

  patching::CookieUsageResponse usageResponse;
  usageResponse.set_success(true);
  usageResponse.set_error_message("x");

  // In protobuf encoding, 08, 10, 1A and 22 are fields 1 to 4, varint or length-delimited. The ttl
  // 3600 is varint 90 1C: 3600 = 28 × 128 + 16, so 0x10 with the continuation bit, then 0x1C.
  // Status 404 likewise becomes 94 03, and -1 in an int32 is sign-extended to 64 bits, giving nine
  // FF bytes and a final 01.
  const Row rows[] = {
      {patching::CookieRequest().SerializeAsString(), "", "an empty request is zero bytes"},
      {response.SerializeAsString(), "08 01 10 90 1C 1A 01 63 22 01 65", "cookie response, fields in order"},
      {patching::CookieResponse().SerializeAsString(), "", "a refused default response carries nothing"},
      {onlyId.SerializeAsString(), "12 01 37", "no failures and a count of 0: only the execution id"},
      {report.SerializeAsString(), "08 02 12 01 39 1A 06 08 94 03 12 01 61 1A 03 12 01 62",
       "failures in order, one length-delimited record each; status 0 is not sent"},
      {full.SerializeAsString(),
       "08 FF FF FF FF FF FF FF FF FF 01 12 01 70 1A 01 75 22 01 6D 2A 09 43 61 63 68 65 4E 6F 64 65",
       "a negative status code is a ten-byte varint"},
      {usageResponse.SerializeAsString(), "08 01 12 01 78", "usage response"},
  };
  for (const auto& row : rows) EXPECT_EQ(SpacedHex(row.bytes), row.hex) << row.why;
}

TEST(PatchingProtocolTest, TheServiceHasTheTwoUnaryMethodsTheClientCalls) {
  const auto* service = patching::CookieRequest::descriptor()->file()->FindServiceByName("CookieService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 2);
  const std::string_view expected[] = {grpc_transport_client::kRequestCookieMethod,
                                       grpc_transport_client::kReportCookieUsageMethod};
  // The service lists its methods in declaration order, so index i pairs with the client's
  // constant for that method; each full path is a slash, the package-qualified service name, a
  // slash and the method name.
  for (int i = 0; i < 2; ++i) {
    const auto* method = service->method(i);
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(), expected[i]);
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
  }
  // The cookie request message has no fields at all, which is why the client sends an empty
  // request body.
  EXPECT_EQ(service->method(0)->input_type()->field_count(), 0);
}

}  // namespace
}  // namespace halvo
