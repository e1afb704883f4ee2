#pragma once
// An IProcessExecuter that starts nothing: it records every call and answers from a script.
#include <deque>
#include <string>
#include <vector>

#include "common/utility/process_executer.h"

namespace halvo::test {

class FakeProcessExecuter : public IProcessExecuter {
 public:
  struct Answer {
    int exitCode = 0;
    std::string standardOutput;
    std::string standardError;
    bool timedOut = false;
  };
  struct StartAnswer {
    std::optional<StartError> error{};  // nothing: a handle of a process that ended with 0
    bool ends = true;                 // false: Wait gives up, as for a process still running
    std::uint32_t exitCode = 0;
  };
  // A started process as the answer describes it; records the waits it was asked for.
  class ScriptedHandle : public ProcessHandle {
   public:
    ScriptedHandle(StartAnswer answer, std::vector<std::uint64_t>& waits) : answer_(answer), waits_(waits) {}
    std::uint32_t GetExitCode() override { return answer_.ends ? answer_.exitCode : kStillActive; }
    bool Wait(std::uint64_t timeoutMs) override {
      waits_.push_back(timeoutMs);
      return answer_.ends;
    }

   private:
    StartAnswer answer_;
    std::vector<std::uint64_t>& waits_;
  };

  // Answers are used in order; when none is left, Execute answers 0 with empty output.
  void AddAnswer(Answer answer) { answers_.push_back(std::move(answer)); }
  void AddStartAnswer(StartAnswer answer) { startAnswers_.push_back(answer); }
  void SetProcesses(std::vector<ProcessInfo> processes) { processes_ = std::move(processes); }

  // Every argument list given to Execute, RunPowerShellScript or Start, in order.
  std::vector<std::vector<std::wstring>> calls;
  std::vector<int> startRunAs;
  // The time-out of every Wait on a started process's handle.
  std::vector<std::uint64_t> handleWaits;

  int RunPowerShellScript(const std::wstring& powerShellPath, const std::wstring& scriptPath,
                          const std::vector<std::wstring>& extraArguments, std::string& standardOutput,
                          std::string& standardError) override {
    if (powerShellPath.empty() || scriptPath.empty()) return -1;
    std::vector<std::wstring> arguments = {powerShellPath, L"-ExecutionPolicy", L"Bypass", L"-NonInteractive",
                                           L"-file", scriptPath};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    return Execute(arguments, standardOutput, standardError);
  }
  int Execute(const std::vector<std::wstring>& arguments, std::string& standardOutput,
              std::string& standardError) override {
    calls.push_back(arguments);
    Answer answer;
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    }
    standardOutput = answer.standardOutput;
    standardError = answer.standardError;
    timedOut_ = answer.timedOut;
    return answer.exitCode;
  }
  int Execute(const std::vector<std::wstring>& arguments) override {
    std::string out, err;
    return Execute(arguments, out, err);
  }
  std::vector<ProcessInfo> ListProcesses() override { return processes_; }
  tl::expected<std::unique_ptr<ProcessHandle>, StartError> Start(const std::vector<std::wstring>& arguments,
                                                                 int runAs) override {
    calls.push_back(arguments);
    startRunAs.push_back(runAs);
    StartAnswer answer;
    if (!startAnswers_.empty()) {
      answer = startAnswers_.front();
      startAnswers_.pop_front();
    }
    if (answer.error) return tl::make_unexpected(*answer.error);
    return std::make_unique<ScriptedHandle>(answer, handleWaits);
  }
  bool HasTimedOut() override { return timedOut_; }

 private:
  std::deque<Answer> answers_;
  std::deque<StartAnswer> startAnswers_;
  std::vector<ProcessInfo> processes_;
  bool timedOut_ = false;
};

}  // namespace halvo::test
