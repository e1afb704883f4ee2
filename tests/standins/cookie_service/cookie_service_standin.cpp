/*
 * Runs a scripted patching.CookieService over gRPC for tests. Each handler records the call, then
 * takes the next scripted answer for its method or, once the script is empty, that method's
 * default. One mutex guards the scripts, defaults, recorded calls and stopping flag. Silence
 * answers wait on a condition variable that the destructor signals before shutting the server
 * down. EncryptCookie produces cookie blobs the way the real service encrypts them.
 */
#include "cookie_service_standin.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "common/utility/crypto.h"
#include "common/utility/string_utils.h"
#include "patching.grpc.pb.h"

namespace halvo::standins {
namespace {

constexpr std::string_view kDefaultCookieRefusal = "no cookie scripted";
// Silent re-checks its exit conditions at this interval, so cancellation is noticed within about
// 10 ms.
constexpr auto kSilencePoll = std::chrono::milliseconds(10);
// Extra time past the caller's deadline, so the caller's own deadline fires before the server's
// DEADLINE_EXCEEDED status arrives.
constexpr auto kSilenceGrace = std::chrono::seconds(2);

// Consecutive byte values starting at first: Bytes(0x01, 3) gives 01 02 03.
std::string Bytes(std::uint8_t first, std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>(first + i));
  return bytes;
}

}  // namespace

std::string EncryptCookie(std::string_view plainCookie, std::string_view key) {
  // Salt and IV are fixed, so equal inputs always give equal blobs.
  const std::string salt = Bytes(0x01, crypto::kSaltSize);
  const std::string iv = Bytes(0x41, crypto::kIvSize);
  const auto aesKey = crypto::DeriveKeyPbkdf2(key, crypto::AsBytes(salt));
  // CTR mode: encrypting is the same keystream operation as decrypting.
  const auto cipher = crypto::DecryptAes256Ctr(crypto::AsBytes(plainCookie), aesKey, crypto::AsBytes(iv));
  // Layout before Base64: salt, then IV, then ciphertext of the same length as the plain cookie.
  return string_utils::Base64Encode(salt + iv + std::string(cipher.begin(), cipher.end()));
}

CookieAnswer CookieAnswer::Cookie(std::string_view plainCookie, std::uint64_t ttlSeconds, std::string_view key) {
  return RawCookie(EncryptCookie(plainCookie, key), ttlSeconds);
}

CookieAnswer CookieAnswer::RawCookie(std::string cookieValue, std::uint64_t ttlSeconds) {
  CookieAnswer answer;
  answer.ttlSeconds = ttlSeconds;
  answer.cookieValue = std::move(cookieValue);
  return answer;
}

CookieAnswer CookieAnswer::Refused(std::string errorMessage) {
  CookieAnswer answer;
  answer.success = false;
  answer.errorMessage = std::move(errorMessage);
  return answer;
}

// A default CookieAnswer is already a Reply with success true and no error message.
CookieAnswer CookieAnswer::Accepted() { return CookieAnswer{}; }

CookieAnswer CookieAnswer::Failure(int statusCode, std::string message) {
  CookieAnswer answer;
  answer.kind = Kind::Status;
  answer.statusCode = statusCode;
  answer.statusMessage = std::move(message);
  return answer;
}

CookieAnswer CookieAnswer::Silence() {
  CookieAnswer answer;
  answer.kind = Kind::Silence;
  return answer;
}

std::string RecordedCall::Metadata(const std::string& key) const {
  const auto found = metadata.find(key);
  return found == metadata.end() ? std::string() : found->second;
}

struct CookieServiceStandin::Impl final : public patching::CookieService::Service {
  mutable std::mutex mutex;
  std::deque<CookieAnswer> cookieAnswers;
  std::deque<CookieAnswer> usageAnswers;
  // The defaults are returned by copy and never consumed, so every call after the script runs out
  // gets the same answer.
  CookieAnswer defaultCookie = CookieAnswer::Refused(std::string(kDefaultCookieRefusal));
  CookieAnswer defaultUsage = CookieAnswer::Accepted();
  std::vector<RecordedCall> calls;
  bool stopping = false;
  std::condition_variable stopped;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // The call is assembled outside the lock and appended under it, so calls are recorded in the
  // order they take the lock. The answer is taken from the front of the method's own script, or
  // the fallback when that script is empty.
  CookieAnswer Record(grpc::ServerContext* context, std::string_view method, const google::protobuf::Message& request,
                      CookieUsage usage, std::deque<CookieAnswer>& script, const CookieAnswer& fallback) {
    RecordedCall call;
    call.method = std::string(method);
    call.receivedAt = std::chrono::system_clock::now();
    call.deadline = context->deadline();
    for (const auto& [key, value] : context->client_metadata()) {
      const std::string name(key.data(), key.size());
      // gRPC's own entries are not the caller's.
      if (name.starts_with("grpc-") || name == "user-agent") continue;
      call.metadata.emplace(name, std::string(value.data(), value.size()));
    }
    call.requestBytes = request.SerializeAsString();
    call.usage = std::move(usage);
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (script.empty()) return fallback;
    auto answer = std::move(script.front());
    script.pop_front();
    return answer;
  }

  // Waits until the caller gives up (its deadline passed), so the caller sees its own
  // deadline expire rather than an answer; bounded by kMaxSilence.
  grpc::Status Silent(grpc::ServerContext* context) {
    // Example: a deadline 5 s away gives a wait of at most 7 s. A caller with no deadline is held
    // for at most kMaxSilence, 20 s.
    const auto until = std::min(context->deadline() + kSilenceGrace, std::chrono::system_clock::now() + kMaxSilence);
    std::unique_lock lock(mutex);
    // The wait ends early when the destructor sets stopping or when the client cancels.
    while (!stopping && !context->IsCancelled() && std::chrono::system_clock::now() < until) {
      stopped.wait_for(lock, kSilencePoll);
    }
    // The same status is returned whichever condition ended the wait.
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "silent");
  }

  grpc::Status RequestCookie(grpc::ServerContext* context, const patching::CookieRequest* request,
                             patching::CookieResponse* response) override {
    // Cookie requests record an empty usage.
    const auto answer = Record(context, kRequestCookie, *request, {}, cookieAnswers, defaultCookie);
    if (answer.kind == CookieAnswer::Kind::Silence) return Silent(context);
    if (answer.kind == CookieAnswer::Kind::Status) {
      // The scripted number is passed through as the gRPC code without checking its range.
      return grpc::Status(static_cast<grpc::StatusCode>(answer.statusCode), answer.statusMessage);
    }
    response->set_success(answer.success);
    response->set_ttl_seconds(answer.ttlSeconds);
    response->set_cookie_value(answer.cookieValue);
    response->set_error_message(answer.errorMessage);
    return grpc::Status::OK;
  }

  grpc::Status ReportCookieUsage(grpc::ServerContext* context, const patching::CookieUsageReport* request,
                                 patching::CookieUsageResponse* response) override {
    CookieUsage usage;
    usage.total_cookie_requests = request->total_cookie_requests();
    usage.execution_id = request->execution_id();
    for (const auto& failure : request->cookie_triggered_failures()) {
      usage.failures.push_back({failure.http_status_code(), failure.patch_id(), failure.failed_url(),
                                failure.error_message(), failure.download_source()});
    }
    const auto answer = Record(context, kReportCookieUsage, *request, std::move(usage), usageAnswers, defaultUsage);
    if (answer.kind == CookieAnswer::Kind::Silence) return Silent(context);
    if (answer.kind == CookieAnswer::Kind::Status) {
      return grpc::Status(static_cast<grpc::StatusCode>(answer.statusCode), answer.statusMessage);
    }
    response->set_success(answer.success);
    response->set_error_message(answer.errorMessage);
    return grpc::Status::OK;
  }
};

// Port 0 lets the system choose a free port, and BuildAndStart writes the chosen port into
// impl_->port.
CookieServiceStandin::CookieServiceStandin() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  // A failed build or a port still at zero makes construction throw, so an existing object is
  // always listening.
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("cookie service stand-in could not listen");
}

// The flag is set under the lock and then every waiter is woken. Silent calls therefore return
// before Shutdown's one-second grace runs out, and Wait can join.
CookieServiceStandin::~CookieServiceStandin() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  impl_->server->Wait();
}

int CookieServiceStandin::Port() const { return impl_->port; }
std::string CookieServiceStandin::Endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void CookieServiceStandin::ScriptCookies(std::vector<CookieAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  for (auto& answer : answers) impl_->cookieAnswers.push_back(std::move(answer));
}

void CookieServiceStandin::ScriptUsageReports(std::vector<CookieAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  for (auto& answer : answers) impl_->usageAnswers.push_back(std::move(answer));
}

void CookieServiceStandin::SetDefaultCookieAnswer(CookieAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultCookie = std::move(answer);
}

void CookieServiceStandin::SetDefaultUsageAnswer(CookieAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultUsage = std::move(answer);
}

std::vector<RecordedCall> CookieServiceStandin::Calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

// Filters a copy taken under the lock, so the lock is not held while selecting.
std::vector<RecordedCall> CookieServiceStandin::CallsOf(std::string_view method) const {
  std::vector<RecordedCall> selected;
  for (auto& call : Calls()) {
    if (call.method == method) selected.push_back(std::move(call));
  }
  return selected;
}

}  // namespace halvo::standins
