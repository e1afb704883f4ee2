#pragma once
// A scripted HTTP/HTTPS server for tests. It listens on one loopback address (port chosen at
// run time unless one is given), serves on its own threads, records every request and answers
// each path from a script. It stops in its destructor or on Stop().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server/test_pki.h"

namespace halvo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
  std::string requestLine;  // "GET /path?q HTTP/1.1"
  std::string method;
  std::string target;  // as sent: "/path?q" (or an absolute URL through a proxy)
  std::string host;    // the Host header, empty when absent
  std::string cookie;  // the Cookie header, empty when absent
  HeaderList headers;  // every header in arrival order, names as sent
  std::string body;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// How to answer one request.
struct ScriptedResponse {
  int status = 200;
  HeaderList headers;  // sent as given, after the status line; Content-Length is added
  std::string body;    // used when generatedSize is not set
  // A body of this many bytes of GeneratedByte(offset), made while sending (any size, no memory).
  std::optional<std::uint64_t> generatedSize;
  // Close the connection (without a TLS close) after this many body bytes.
  std::optional<std::uint64_t> cutAfter;
  // Send the body in pieces of slowChunk bytes with slowDelay between them.
  std::chrono::milliseconds slowDelay{0};
  std::size_t slowChunk = 1024;
  // Content-Length to announce instead of the body's size (for a short body with a true length, use cutAfter).
  std::optional<std::uint64_t> announcedLength;
  // Answer "Range: bytes=N-" / "bytes=N-M" on a 200 with 206 and the asked part.
  bool honourRange = true;

  static ScriptedResponse Ok(std::string body, HeaderList headers = {});
  static ScriptedResponse Generated(std::uint64_t size, HeaderList headers = {});
  static ScriptedResponse Status(int status, std::string body = {});
  // A redirect (302 unless status is given) to location.
  static ScriptedResponse Redirect(std::string location, int status = 302);
};

// Byte i of every generated body; GeneratedSha256(n) is the lower-case hex SHA-256 of n such bytes.
unsigned char GeneratedByte(std::uint64_t i);
std::string GeneratedSha256(std::uint64_t size);
std::string Sha256Hex(std::string_view bytes);

class TestHttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // must be a loopback address
    std::uint16_t port = 0;              // 0: chosen by the system
    std::optional<PemIdentity> tls;      // set: HTTPS with this certificate chain and key
    std::size_t maxRequestsPerConnection = 1000;

    static Options Http(std::string address = "127.0.0.1", std::uint16_t port = 0) {
      Options o;
      o.address = std::move(address);
      o.port = port;
      return o;
    }
    static Options Https(PemIdentity identity, std::string address = "127.0.0.1", std::uint16_t port = 0) {
      Options o = Http(std::move(address), port);
      o.tls = std::move(identity);
      return o;
    }
  };
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  explicit TestHttpServer(Options options);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t Port() const;
  const std::string& Address() const;
  bool IsTls() const;
  // "http://127.0.0.1:PORT" or "https://..." (IPv6 in brackets); host overrides the address text.
  std::string BaseUrl(const std::string& host = {}) const;
  std::string Url(const std::string& pathAndQuery, const std::string& host = {}) const;

  // Answers requests whose path (target without the query) equals path; a route set for the
  // full target including the query wins over one for the path.
  void SetRoute(const std::string& path, ScriptedResponse response);
  // Called for every request no route matches (default: 404 "not found").
  void SetFallback(Handler handler);
  // Called for every request before the routes; returning nullopt falls through to them.
  void SetInterceptor(std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Connections accepted so far (a TLS handshake that failed counts too).
  std::size_t ConnectionCount() const;

  // Stops accepting, cuts open connections and joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts a server on options.port at a loopback address 127.x.y.z picked at random, for
// peers that always use one fixed port (cache nodes listen on 8443): each test gets an
// address of its own instead of a port. Null when no address could be bound.
std::unique_ptr<TestHttpServer> StartOnRandomLoopbackAddress(TestHttpServer::Options options);

}  // namespace halvo::test
