/*
 * A scripted HTTP and HTTPS server for tests, plus helpers for a deterministic generated byte
 * pattern and its SHA-256. The constructor binds a loopback acceptor and starts one accept thread,
 * which polls the listening socket and spawns one thread per connection. Each connection thread
 * parses requests with Beast, records them under the shared mutex, picks a response through Choose
 * (interceptor, then routes, then fallback) and writes it by hand in Respond. Stop sets the atomic
 * flag, joins the accept thread, shuts down every socket in openSockets and then joins the
 * connection threads. Routes, handlers, recorded requests and thread lists are shared between
 * threads and guarded by Impl::mutex.
 */
#include "http_server/test_http_server.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

namespace halvo::test {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Period of the generated pattern: a prime, so pieces of any power-of-two size do not line up.
constexpr std::size_t kPatternPeriod = 65521;
// Bodies are written in pieces of this size, so a generated body of any size needs only one buffer
// of this size.
constexpr std::size_t kSendPiece = 256 * 1024;
// A request body larger than this makes http::read fail, and ServeRequests then drops the
// connection.
constexpr std::size_t kRequestBodyLimit = 16 * 1024 * 1024;
// The accept thread wakes at least this often to check the stopping flag, instead of blocking in
// accept.
constexpr auto kAcceptPoll = std::chrono::milliseconds(50);

// The table is built once, on first use, by repeated shift-xor steps on a 32-bit state, keeping
// the top byte of each step. A function-local static makes that first build happen only once, even
// when several threads call this.
const std::array<unsigned char, kPatternPeriod>& Pattern() {
  static const auto table = [] {
    std::array<unsigned char, kPatternPeriod> t{};
    std::uint32_t x = 2463534242u;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<unsigned char>(x >> 24);
    }
    return t;
  }();
  return table;
}

// Copies len pattern bytes, starting at the byte for stream position offset, wrapping at the end
// of the table. For example, offset 65520 and len 3 copy table byte 65520 and then bytes 0 and 1.
void FillGenerated(char* out, std::uint64_t offset, std::size_t len) {
  const auto& table = Pattern();
  std::size_t pos = static_cast<std::size_t>(offset % kPatternPeriod);
  while (len > 0) {
    const std::size_t n = std::min(len, kPatternPeriod - pos);
    std::memcpy(out, table.data() + pos, n);
    out += n;
    len -= n;
    // After the first run every later run starts at the table's beginning.
    pos = 0;
  }
}

// Each byte becomes two lower-case hex digits, high nibble first, so 0xAB gives "ab".
std::string ToHex(const unsigned char* d, unsigned int n) {
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsLoopback(const asio::ip::address& a) { return a.is_loopback(); }

// Parses "bytes=N-" or "bytes=N-M" against total; nullopt when absent or unreadable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseRange(const std::string& value, std::uint64_t total) {
  // The value must begin with "bytes=". Suffix forms such as "bytes=-500" return nullopt at the
  // dash check, so the request is then answered in full.
  if (value.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string spec = value.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    const std::uint64_t first = std::stoull(spec.substr(0, dash));
    // The last position is clamped to total-1. With total 1000, "bytes=100-" gives (100,999) and
    // "bytes=100-5000" also gives (100,999). When total is 0, last is 0, and Respond then rejects
    // any first position.
    std::uint64_t last = total == 0 ? 0 : total - 1;
    if (dash + 1 < spec.size()) last = std::min<std::uint64_t>(last, std::stoull(spec.substr(dash + 1)));
    return std::make_pair(first, last);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Returns the same byte that FillGenerated writes at stream position i, so tests can check any
// part of a generated body.
unsigned char GeneratedByte(std::uint64_t i) { return Pattern()[i % kPatternPeriod]; }

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  return ToHex(d, n);
}

// Hashes the generated stream piece by piece through FillGenerated, in the same way Respond writes
// it, so the whole body never has to be in memory. A size of 0 skips the loop and returns the hash
// of empty input.
std::string GeneratedSha256(std::uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(kSendPiece);
  for (std::uint64_t off = 0; off < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - off));
    FillGenerated(buf.data(), off, n);
    EVP_DigestUpdate(ctx, buf.data(), n);
    off += n;
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, d, &n);
  EVP_MD_CTX_free(ctx);
  return ToHex(d, n);
}

// Scans the headers in arrival order, so the first of several headers with the same name wins.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

ScriptedResponse ScriptedResponse::Ok(std::string body, HeaderList headers) {
  ScriptedResponse r;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ScriptedResponse ScriptedResponse::Generated(std::uint64_t size, HeaderList headers) {
  ScriptedResponse r;
  r.generatedSize = size;
  r.headers = std::move(headers);
  return r;
}

ScriptedResponse ScriptedResponse::Status(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::Redirect(std::string location, int status) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Holds all server state behind the public class. The acceptor and thread fields are used only by
// their own threads or by Stop. The fields after the mutex are reached from several threads at
// once.
struct TestHttpServer::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, ScriptedResponse> routes;
  Handler fallback;
  std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> interceptor;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> connections;
  // These are descriptors of connections still being served. Stop shuts them down to wake threads
  // that are blocked in a read or a write.
  std::set<int> openSockets;
  // This counter is raised on accept, before any TLS handshake, so a failed handshake still
  // counts.
  std::size_t connectionCount = 0;

  void AcceptLoop();
  void ServeConnection(tcp::socket socket);
  template <typename Stream>
  void ServeRequests(Stream& stream);
  // Sends the answer; false when the connection must close afterwards.
  template <typename Stream>
  bool Respond(Stream& stream, const RecordedRequest& request, const ScriptedResponse& response);
  ScriptedResponse Choose(const RecordedRequest& request);
  // Sleeps in steps of at most 10 ms, so Stop does not have to wait out a whole slowDelay.
  void SleepUnlessStopping(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, std::chrono::milliseconds(10)));
  }
};

TestHttpServer::TestHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  const auto address = asio::ip::make_address(s.options.address);
  // The address is checked before anything is bound. A bind failure, such as an address already in
  // use, throws from bind, and StartOnRandomLoopbackAddress relies on that throw.
  if (!IsLoopback(address)) throw std::invalid_argument("test server must listen on loopback: " + s.options.address);
  if (s.options.tls) {
    s.ssl.emplace(asio::ssl::context::tls_server);
    s.ssl->use_certificate_chain(asio::buffer(s.options.tls->certPem));
    s.ssl->use_private_key(asio::buffer(s.options.tls->keyPem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(address, s.options.port);
  s.acceptor.open(endpoint.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(endpoint);
  s.acceptor.listen();
  // With port 0 the system picks the port, and this reads back the port it chose.
  s.port = s.acceptor.local_endpoint().port();
  s.fallback = [](const RecordedRequest&) { return ScriptedResponse::Status(404, "not found"); };
  // The thread starts only after every field is ready. It captures Impl by reference, which holds
  // because impl_ keeps Impl at a fixed address until the destructor has called Stop.
  s.acceptThread = std::thread([&s] { s.AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() {
  Impl& s = *impl_;
  // exchange lets only the first caller go on, so a later call and the destructor do nothing.
  if (s.stopping.exchange(true)) {
    return;
  }
  // The accept thread is joined first, so no new connection thread can be added after the list is
  // swapped out below.
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mutex);
    for (int fd : s.openSockets) ::shutdown(fd, SHUT_RDWR);
    threads.swap(s.connections);
  }
  // The threads are joined outside the lock, because each thread's Forget destructor takes the
  // mutex before the thread can finish.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  s.acceptor.close(ec);
}

void TestHttpServer::Impl::AcceptLoop() {
  while (!stopping) {
    pollfd pfd{acceptor.native_handle(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(kAcceptPoll.count()));
    // On a poll timeout or error the loop goes round again and checks the flag.
    if (ready <= 0 || stopping) continue;
    boost::system::error_code ec;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::lock_guard lock(mutex);
    ++connectionCount;
    openSockets.insert(socket.native_handle());
    // The socket is moved into its thread. Its descriptor was registered just above, under the
    // same lock, so Stop can find it.
    connections.emplace_back([this, sock = std::move(socket)]() mutable { ServeConnection(std::move(sock)); });
  }
}

void TestHttpServer::Impl::ServeConnection(tcp::socket socket) {
  const int fd = socket.native_handle();
  boost::system::error_code ec;
  // Turns off Nagle's algorithm so small pieces, such as slow bodies, go out at once. A failure
  // here is ignored.
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
    // Forget the descriptor before the stream closes it, so Stop never touches a reused number.
    struct Forget {
      Impl* s;
      int fd;
      ~Forget() {
        std::lock_guard lock(s->mutex);
        s->openSockets.erase(fd);
      }
    } forget{this, fd};
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    ServeRequests(stream);
    // No TLS close: a client that already left would keep us waiting.
  } else {
    struct Forget {
      Impl* s;
      int fd;
      ~Forget() {
        std::lock_guard lock(s->mutex);
        s->openSockets.erase(fd);
      }
    } forget{this, fd};
    ServeRequests(socket);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
}

template <typename Stream>
void TestHttpServer::Impl::ServeRequests(Stream& stream) {
  // The buffer outlives each loop round, so bytes of a pipelined next request that were read early
  // are kept.
  boost::beast::flat_buffer buffer;
  for (std::size_t n = 0; n < options.maxRequestsPerConnection && !stopping; ++n) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    // Beast stores the version as major*10+minor, so 11 becomes "1.1".
    rec.requestLine = rec.method + " " + rec.target + " HTTP/" + std::to_string(req.version() / 10) + "." +
                      std::to_string(req.version() % 10);
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.host = rec.Header("Host").value_or("");
    rec.cookie = rec.Header("Cookie").value_or("");
    rec.body = req.body();
    {
      std::lock_guard lock(mutex);
      // The request is recorded before Choose runs, so an interceptor or fallback that calls
      // Requests() sees it.
      requests.push_back(rec);
    }
    const ScriptedResponse response = Choose(rec);
    // The connection ends when Respond asks for a close or the client did not ask to keep it
    // alive, and otherwise after maxRequestsPerConnection requests.
    if (!Respond(stream, rec, response) || !req.keep_alive()) return;
  }
}

ScriptedResponse TestHttpServer::Impl::Choose(const RecordedRequest& request) {
  // Scripts run outside the lock, so they may ask the server for its recorded requests.
  std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> intercept;
  Handler fallbackCopy;
  {
    std::lock_guard lock(mutex);
    intercept = interceptor;
    fallbackCopy = fallback;
  }
  if (intercept) {
    // A nullopt result goes on to the routes below.
    if (auto r = intercept(request)) return *r;
  }
  std::vector<std::string> candidates{request.target};
  std::string path = request.target;
  // Through a proxy the target is absolute: keep the path only.
  if (auto scheme = path.find("://"); scheme != std::string::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? "/" : path.substr(slash);
    candidates.push_back(path);
  }
  candidates.push_back(path.substr(0, path.find('?')));
  {
    std::lock_guard lock(mutex);
    for (const auto& c : candidates)
      if (auto it = routes.find(c); it != routes.end()) return it->second;
  }
  // Reached only when no candidate matches. The copied fallback runs outside the lock.
  return fallbackCopy(request);
}

template <typename Stream>
bool TestHttpServer::Impl::Respond(Stream& stream, const RecordedRequest& request, const ScriptedResponse& response) {
  const std::uint64_t total = response.generatedSize.value_or(response.body.size());
  std::uint64_t offset = 0;
  std::uint64_t length = total;
  int status = response.status;
  HeaderList extra;
  // Ranges are applied only to a plain 200; any other scripted status is sent unchanged.
  if (response.honourRange && status == 200) {
    if (auto range = request.Header("Range")) {
      auto parsed = ParseRange(*range, total);
      // A satisfiable range gives 206. For total 1000 and (100,999) it sends 900 bytes starting at
      // offset 100 and "Content-Range: bytes 100-999/1000".
      if (parsed && parsed->first < total && parsed->first <= parsed->second) {
        status = 206;
        offset = parsed->first;
        length = parsed->second - parsed->first + 1;
        extra.emplace_back("Content-Range", "bytes " + std::to_string(parsed->first) + "-" +
                                                std::to_string(parsed->second) + "/" + std::to_string(total));
      } else if (parsed) {
        status = 416;
        length = 0;
        extra.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      }
    }
  }
  // An announced length may not match the bytes sent, so the connection is closed afterwards
  // rather than reused.
  bool closeAfter = response.announcedLength.has_value();
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [k, v] : response.headers) {
    head += k + ": " + v + "\r\n";
    if (EqualsNoCase(k, "Connection") && EqualsNoCase(v, "close")) closeAfter = true;
  }
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  // The length sent is the announced one when set, and otherwise the range or full length. The
  // body written below still follows length.
  head += "Content-Length: " + std::to_string(response.announcedLength.value_or(length)) + "\r\n\r\n";
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(head), ec);
  if (ec) return false;
  // A HEAD request gets the head only, though its Content-Length describes the full body.
  if (request.method == "HEAD") return !closeAfter;

  const bool slow = response.slowDelay.count() > 0;
  const std::size_t piece = slow ? std::max<std::size_t>(1, response.slowChunk) : kSendPiece;
  std::uint64_t limit = length;
  if (response.cutAfter) limit = std::min(limit, *response.cutAfter);
  // The buffer is never larger than the bytes to send and never empty, so a small body does not
  // allocate a full 256 KiB.
  std::vector<char> buf(std::min<std::uint64_t>(piece, std::max<std::uint64_t>(limit, 1)));
  for (std::uint64_t sent = 0; sent < limit && !stopping;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - sent));
    if (response.generatedSize) {
      // offset+sent keeps generated bytes aligned with the stream position, so a range from 100
      // starts with GeneratedByte(100).
      FillGenerated(buf.data(), offset + sent, n);
    } else {
      std::memcpy(buf.data(), response.body.data() + offset + sent, n);
    }
    asio::write(stream, asio::buffer(buf.data(), n), ec);
    if (ec) return false;
    sent += n;
    // The delay comes only between pieces, never after the last one.
    if (slow && sent < limit) SleepUnlessStopping(response.slowDelay);
  }
  // A cut body leaves the client short of the announced length, so the connection must close. For
  // example, length 1000 with cutAfter 400 sends 400 bytes and then closes.
  if (response.cutAfter && *response.cutAfter < length) return false;
  return !closeAfter && !stopping;
}

std::uint16_t TestHttpServer::Port() const { return impl_->port; }
const std::string& TestHttpServer::Address() const { return impl_->options.address; }
bool TestHttpServer::IsTls() const { return impl_->options.tls.has_value(); }

std::string TestHttpServer::BaseUrl(const std::string& host) const {
  std::string h = host;
  if (h.empty()) {
    h = impl_->options.address;
    // An IPv6 address contains ':' and is bracketed for the URL. A host given by the caller is
    // used as written.
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
  }
  return std::string(IsTls() ? "https://" : "http://") + h + ":" + std::to_string(Port());
}

std::string TestHttpServer::Url(const std::string& pathAndQuery, const std::string& host) const {
  return BaseUrl(host) + pathAndQuery;
}

void TestHttpServer::SetRoute(const std::string& path, ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(response);
}

void TestHttpServer::SetFallback(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

void TestHttpServer::SetInterceptor(std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->interceptor = std::move(handler);
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void TestHttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

std::size_t TestHttpServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connectionCount;
}

std::unique_ptr<TestHttpServer> StartOnRandomLoopbackAddress(TestHttpServer::Options options) {
  constexpr int kAttempts = 20;
  std::random_device seed;
  std::mt19937 pick(seed());
  // Each of the last three octets is picked from 1 to 254.
  std::uniform_int_distribution<int> part(1, 254);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    options.address = "127." + std::to_string(part(pick)) + "." + std::to_string(part(pick)) + "." + std::to_string(part(pick));
    try {
      // The options are copied at each attempt, so only the address changes between tries.
      return std::make_unique<TestHttpServer>(options);
    } catch (const std::exception&) {
      // taken by another test run; try another address
    }
  }
  // Reached after kAttempts addresses have all failed to bind.
  return nullptr;
}

}  // namespace halvo::test
