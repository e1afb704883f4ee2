#pragma once
// The transport to the patching service over gRPC: blocking unary calls of
// patching.CookieService on one channel, each carrying the authentication metadata.
// The generated code and gRPC's headers stay in the source file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "infrastructure/transport/transport_client.h"

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

namespace halvo {

// Stands in when no endpoint was given: every call answers empty at once, without any
// input or output and without a log line.
class DisabledTransportClient : public ITransportClient {
 public:
  TransportResult<CookieReply> RequestCookie(std::int64_t) override {
    return tl::make_unexpected(TransportError::NoReply);
  }
  TransportResult<CookieUsageReply> ReportCookieUsage(const CookieUsage&, std::int64_t) override {
    return tl::make_unexpected(TransportError::NoReply);
  }
};

class GrpcTransportClient : public ITransportClient {
 public:
  // caBundleDirectory: where the CA bundle that verifies a non-loopback endpoint lies.
  GrpcTransportClient(const std::string& endpoint, const std::string& authId, const std::string& authSignature,
                      const std::filesystem::path& caBundleDirectory);
  ~GrpcTransportClient() override;
  GrpcTransportClient(const GrpcTransportClient&) = delete;
  GrpcTransportClient& operator=(const GrpcTransportClient&) = delete;

  TransportResult<CookieReply> RequestCookie(std::int64_t timeoutMs) override;
  TransportResult<CookieUsageReply> ReportCookieUsage(const CookieUsage& usage, std::int64_t timeoutMs) override;

 private:
  struct Stub;  // the generated client stub; it keeps the channel alive
  // A fresh context for one call: the two metadata entries and an absolute deadline.
  std::unique_ptr<grpc::ClientContext> MakeCallContext(std::int64_t timeoutMs) const;

  std::unique_ptr<Stub> stub_;
  const std::string authId_;
  const std::string authSignature_;
};

namespace grpc_transport_client {

inline constexpr int kKeepaliveTimeMs = 30000;
inline constexpr int kKeepaliveTimeoutMs = 5000;
inline constexpr std::string_view kAuthIdKey = "x-auth-id";
inline constexpr std::string_view kAuthSignatureKey = "x-auth-signature";
inline constexpr std::string_view kRequestCookieMethod = "/patching.CookieService/RequestCookie";
inline constexpr std::string_view kReportCookieUsageMethod = "/patching.CookieService/ReportCookieUsage";

enum class ChannelSecurity { Plaintext, Tls };

// Plaintext only when every address of the target is a literal loopback address
// (127.0.0.0/8 or ::1, optionally behind "ipv4:", "ipv6:" or "dns:///"); TLS for any
// other target, host names included, so the auth signature and the cookies never cross
// a network in the clear.
ChannelSecurity SecurityFor(std::string_view endpoint);

// A channel with the keepalive arguments: plaintext (and never through a proxy) to a
// loopback endpoint; otherwise TLS verified against the CA bundle of the folder, or
// against the system's trusted roots when the folder has none.
std::shared_ptr<grpc::Channel> CreateChannel(const std::string& endpoint, const std::filesystem::path& caBundleDirectory);

// The disabled client for an empty endpoint, a gRPC client for any other.
std::unique_ptr<ITransportClient> MakeTransportClient(const std::string& endpoint, const std::string& authId,
                                                      const std::string& authSignature,
                                                      const std::filesystem::path& caBundleDirectory);

}  // namespace grpc_transport_client
}  // namespace halvo
