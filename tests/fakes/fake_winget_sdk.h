#pragma once
// An IWingetSdk that records every request and answers from a script per command.
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patchers/winget/winget_sdk.h"

namespace halvo::test {

class FakeWingetSdk : public IWingetSdk {
 public:
  struct Call {
    nlohmann::json request;
    bool maskCredentials = false;
  };

  // Answers per command, used in order; the last one stays for later calls. Without any,
  // a call succeeds with the response "{"ok":true}".
  void AddAnswer(const std::string& command, WingetResponse answer) { answers_[command].push_back(std::move(answer)); }

  WingetResponse Invoke(const std::string& request, bool maskCredentials) override {
    auto parsed = nlohmann::json::parse(request);
    calls.push_back({parsed, maskCredentials});
    if (onInvoke) onInvoke(parsed);
    auto& queue = answers_[parsed.value("command", "")];
    if (queue.empty()) return WingetResponse{0, "", R"({"ok":true})", ""};
    auto answer = queue.front();
    if (queue.size() > 1) queue.pop_front();
    return answer;
  }

  std::vector<std::string> Commands() const {
    std::vector<std::string> commands;
    for (const auto& call : calls) commands.push_back(call.request.value("command", ""));
    return commands;
  }

  std::vector<Call> calls;
  std::function<void(const nlohmann::json&)> onInvoke;

 private:
  std::map<std::string, std::deque<WingetResponse>> answers_;
};

}  // namespace halvo::test
