/*
 * Implements the gRPC transport to the patching service. SecurityFor decides from the endpoint
 * text alone whether the channel may be plaintext (every address a literal loopback address) or
 * must use TLS. CreateChannel builds the channel from that decision, with keepalive settings and,
 * for TLS, the CA bundle found in a folder. GrpcTransportClient owns the generated stub on that
 * channel. Each call builds a fresh context carrying the two auth metadata entries and a deadline,
 * then maps a failed status to a TransportError. MakeTransportClient picks the disabled client
 * when no endpoint is configured.
 */
#include "infrastructure/transport/grpc/grpc_transport_client.h"

#include "common/utility/ca_bundle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/logger/logger.h"
#include "patching.grpc.pb.h"

namespace halvo {

// Wraps the generated stub so the header needs no generated types; the stub holds the shared
// channel.
struct GrpcTransportClient::Stub {
  std::unique_ptr<patching::CookieService::Stub> stub;
};

namespace grpc_transport_client {
namespace {

bool IsLoopbackAddress(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The host of "host", "host:port", "[v6]" or "[v6]:port"; empty when the text is none of them.
std::string HostOf(std::string_view address) {
  // Bracketed form: "[::1]:50051" gives "::1", while "[::1]x" gives empty because anything after
  // the bracket must start with a colon.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return {};
    const auto rest = address.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    return std::string(address.substr(1, close - 1));
  }
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  // More than one colon without brackets: a bare IPv6 address.
  if (address.find(':', colon + 1) != std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, colon));
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Empty on an open or read failure; stopping at end of file is the normal finish, so eof alone
  // is not an error.
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return in.good() || in.eof() ? text.str() : std::string();
}

// Only a deadline status is told apart; every other failed code becomes NoReply. It is called only
// for statuses that are not ok.
TransportError ErrorOf(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ? TransportError::DeadlineExceeded
                                                                      : TransportError::NoReply;
}

}  // namespace

ChannelSecurity SecurityFor(std::string_view endpoint) {
  std::string_view addresses = endpoint;
  // At most one scheme prefix is removed; any other scheme stays in the text and then fails the
  // loopback check.
  for (const std::string_view scheme : {"dns:///", "ipv4:", "ipv6:"}) {
    if (addresses.starts_with(scheme)) {
      addresses.remove_prefix(scheme.size());
      break;
    }
  }
  if (addresses.empty() || addresses.find('/') != std::string_view::npos) return ChannelSecurity::Tls;
  // "ipv4:" and "ipv6:" targets may list several addresses; every one must be loopback.
  std::size_t start = 0;
  while (start <= addresses.size()) {
    const auto comma = addresses.find(',', start);
    const auto address = addresses.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!IsLoopbackAddress(HostOf(address))) return ChannelSecurity::Tls;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ChannelSecurity::Plaintext;
}

std::shared_ptr<grpc::Channel> CreateChannel(const std::string& endpoint, const std::filesystem::path& caBundleDirectory) {
  grpc::ChannelArguments arguments;
  // gRPC pings after kKeepaliveTimeMs without activity and drops the connection when no
  // acknowledgement comes within kKeepaliveTimeoutMs.
  arguments.SetInt("grpc.keepalive_time_ms", kKeepaliveTimeMs);
  arguments.SetInt("grpc.keepalive_timeout_ms", kKeepaliveTimeoutMs);
  if (SecurityFor(endpoint) == ChannelSecurity::Plaintext) {
    // A proxy named in the environment must never carry the plaintext calls off the machine.
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpc::CreateCustomChannel(endpoint, grpc::InsecureChannelCredentials(), arguments);
  }
  // With pem_root_certs left empty, gRPC verifies against its default roots. A bundle that exists
  // but reads as empty text takes that same path.
  grpc::SslCredentialsOptions tls;
  const auto bundle = ca_bundle::FindIn(caBundleDirectory);
  if (!bundle.empty()) tls.pem_root_certs = ReadText(bundle);
  if (bundle.empty()) {
    HALVO_LOG_WARN("{}", ca_bundle::NotFoundText(caBundleDirectory));
  } else if (tls.pem_root_certs.empty()) {
    HALVO_LOG_WARN("No CA bundle found in {}; the patching service is verified against the system's trusted roots",
                   caBundleDirectory.string());
  } else {
    HALVO_LOG_INFO("Using CA certificate file at {}", bundle.string());
  }
  return grpc::CreateCustomChannel(endpoint, grpc::SslCredentials(tls), arguments);
}

std::unique_ptr<ITransportClient> MakeTransportClient(const std::string& endpoint, const std::string& authId,
                                                      const std::string& authSignature,
                                                      const std::filesystem::path& caBundleDirectory) {
  if (endpoint.empty()) return std::make_unique<DisabledTransportClient>();
  return std::make_unique<GrpcTransportClient>(endpoint, authId, authSignature, caBundleDirectory);
}

}  // namespace grpc_transport_client

// The channel is created here, once per client, and every call shares it; the auth values are
// copied and sent unchanged on each call.
GrpcTransportClient::GrpcTransportClient(const std::string& endpoint, const std::string& authId,
                                         const std::string& authSignature,
                                         const std::filesystem::path& caBundleDirectory)
    : stub_(std::make_unique<Stub>(
          Stub{patching::CookieService::NewStub(grpc_transport_client::CreateChannel(endpoint, caBundleDirectory))})),
      authId_(authId),
      authSignature_(authSignature) {}

GrpcTransportClient::~GrpcTransportClient() = default;

// gRPC contexts serve one call only, so each call gets its own. The deadline is absolute: a
// timeout of 5000 ends the call five seconds after this point.
std::unique_ptr<grpc::ClientContext> GrpcTransportClient::MakeCallContext(std::int64_t timeoutMs) const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata(std::string(grpc_transport_client::kAuthIdKey), authId_);
  context->AddMetadata(std::string(grpc_transport_client::kAuthSignatureKey), authSignature_);
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
  return context;
}

TransportResult<CookieReply> GrpcTransportClient::RequestCookie(std::int64_t timeoutMs) {
  // The request message carries no fields; the metadata is all the service receives.
  const patching::CookieRequest request;
  patching::CookieResponse response;
  const auto context = MakeCallContext(timeoutMs);
  const auto status = stub_->stub->RequestCookie(context.get(), request, &response);
  if (!status.ok()) {
    HALVO_LOG_ERROR("Failed to request cookie: '{}' (code: '{}')", status.error_message(),
                    static_cast<int>(status.error_code()));
    return tl::make_unexpected(grpc_transport_client::ErrorOf(status));
  }
  // A reply is returned even when its success flag is false, so callers must check the flag
  // themselves.
  return CookieReply{response.success(), response.ttl_seconds(), response.cookie_value(), response.error_message()};
}

TransportResult<CookieUsageReply> GrpcTransportClient::ReportCookieUsage(const CookieUsage& usage, std::int64_t timeoutMs) {
  patching::CookieUsageReport report;
  report.set_total_cookie_requests(usage.total_cookie_requests);
  report.set_execution_id(usage.execution_id);
  // Failures are copied in recording order, one repeated element each.
  for (const auto& failure : usage.failures) {
    auto* sent = report.add_cookie_triggered_failures();
    sent->set_http_status_code(failure.http_status_code);
    sent->set_patch_id(failure.patch_id);
    sent->set_failed_url(failure.failed_url);
    sent->set_error_message(failure.error_message);
    sent->set_download_source(failure.download_source);
  }
  patching::CookieUsageResponse response;
  const auto context = MakeCallContext(timeoutMs);
  const auto status = stub_->stub->ReportCookieUsage(context.get(), report, &response);
  if (!status.ok()) {
    HALVO_LOG_ERROR("Failed to report cookie usage: '{}' (code: '{}')", status.error_message(),
                    static_cast<int>(status.error_code()));
    return tl::make_unexpected(grpc_transport_client::ErrorOf(status));
  }
  return CookieUsageReply{response.success(), response.error_message()};
}

}  // namespace halvo
