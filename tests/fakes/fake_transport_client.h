#pragma once
// A scriptable transport to the patching service and a clock the test moves by hand.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "infrastructure/transport/transport_client.h"
#include "services/cookie/steady_clock.h"

namespace halvo::test {

// One scripted answer: a reply, no reply (std::nullopt) or a transport error.
template <typename Reply>
struct ScriptedReply {
  ScriptedReply(std::nullopt_t) : result(tl::make_unexpected(TransportError::NoReply)) {}
  ScriptedReply(Reply reply) : result(std::move(reply)) {}
  ScriptedReply(const std::optional<Reply>& reply)
      : result(reply ? TransportResult<Reply>(*reply) : tl::make_unexpected(TransportError::NoReply)) {}
  ScriptedReply(TransportError error) : result(tl::make_unexpected(error)) {}
  TransportResult<Reply> result;
};

class FakeTransportClient : public ITransportClient {
 public:
  // Answers in order; once used up, no reply.
  std::deque<ScriptedReply<CookieReply>> cookieReplies;
  std::deque<ScriptedReply<CookieUsageReply>> usageReplies;

  // What was asked: the time-out of each cookie request, each usage report with its time-out.
  std::vector<std::int64_t> cookieTimeouts;
  std::vector<CookieUsage> reports;
  std::vector<std::int64_t> reportTimeouts;

  TransportResult<CookieReply> RequestCookie(std::int64_t timeoutMs) override {
    cookieTimeouts.push_back(timeoutMs);
    return Next(cookieReplies);
  }
  TransportResult<CookieUsageReply> ReportCookieUsage(const CookieUsage& usage, std::int64_t timeoutMs) override {
    reports.push_back(usage);
    reportTimeouts.push_back(timeoutMs);
    return Next(usageReplies);
  }

 private:
  template <typename T>
  static TransportResult<T> Next(std::deque<ScriptedReply<T>>& queue) {
    if (queue.empty()) return tl::make_unexpected(TransportError::NoReply);
    auto next = std::move(queue.front().result);
    queue.pop_front();
    return next;
  }
};

// Starts at an arbitrary non-zero time; shared with the test through a raw pointer kept
// beside the owning service.
class ManualClock : public SteadyClock {
 public:
  std::int64_t now = 1'000'000'000'000;
  std::int64_t Now() const override { return now; }
  void AdvanceSeconds(double seconds) { now += static_cast<std::int64_t>(seconds * 1e9); }
};

}  // namespace halvo::test
