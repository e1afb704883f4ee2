#pragma once
// The one service through which the program runs outside programs: installers, scripts, tools.
// Children start from an argument vector, never through a shell; the joined command line exists
// only for log lines.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/utility/expected.h"

namespace halvo {

// Who a started process runs as.
enum RunAs : int { System = 0, User = 1 };

enum class StartError : std::uint8_t { UnsupportedRunAs = 0, NoActiveUserSession = 1, CreateProcessFailed = 2 };

// The exit code a process reports while it still runs.
inline constexpr std::uint32_t kStillActive = 259;

// The handle of a started process; the base stands for a process that has already ended with 0.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual std::uint32_t GetExitCode() { return 0; }
  // Milliseconds; the low 32 bits count, 0xFFFFFFFF waits without limit. True once it has ended.
  virtual bool Wait(std::uint64_t timeoutMs) {
    (void)timeoutMs;
    return true;
  }
};

// A child process of ours. Dropping the handle leaves the process running; its exit status is
// collected in the background when it ends.
class ProcessHandlePosix : public ProcessHandle {
 public:
  ProcessHandlePosix(bool owns, pid_t pid);
  ~ProcessHandlePosix() override;
  ProcessHandlePosix(const ProcessHandlePosix&) = delete;
  ProcessHandlePosix& operator=(const ProcessHandlePosix&) = delete;
  // The exit status (0 to 255, -1 as 0xFFFFFFFF for a signal), kStillActive while it runs, 0 when
  // it cannot be asked.
  std::uint32_t GetExitCode() override;
  bool Wait(std::uint64_t timeoutMs) override;
  pid_t Pid() const { return pid_; }

 private:
  bool Reap(bool block);

  bool owns_;
  pid_t pid_;
  int pidfd_ = -1;
  std::optional<int> exitCode_;
};

struct ProcessInfo {
  std::string name;  // base name of the executable, ASCII letters in lower case
  std::uint32_t pid = 0;
};

class IProcessExecuter {
 public:
  virtual ~IProcessExecuter() = default;
  virtual int RunPowerShellScript(const std::wstring& powerShellPath, const std::wstring& scriptPath,
                                  const std::vector<std::wstring>& extraArguments, std::string& standardOutput,
                                  std::string& standardError) = 0;
  virtual int Execute(const std::vector<std::wstring>& arguments, std::string& standardOutput,
                      std::string& standardError) = 0;
  virtual int Execute(const std::vector<std::wstring>& arguments) = 0;
  virtual std::vector<ProcessInfo> ListProcesses() = 0;
  virtual tl::expected<std::unique_ptr<ProcessHandle>, StartError> Start(const std::vector<std::wstring>& arguments,
                                                                         int runAs) = 0;
  virtual bool HasTimedOut() = 0;
};

namespace process_executer {

// How long Execute waits before it kills the child.
inline constexpr int kExecuteTimeoutMs = 3'600'000;
// How long a killed child may take to be gone.
inline constexpr int kTerminateWaitMs = 60'000;
// Windows wait results, kept for the log lines.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
// After the child has ended, a reader whose pipe is still held open by a descendant keeps
// reading while data comes, and gives up after this long without any.
inline constexpr int kReaderDrainQuietMs = 100;
// ... and stops after this long in any case, should a descendant never stop writing.
inline constexpr int kReaderDrainMaxMs = 5'000;
inline constexpr std::size_t kReadChunkBytes = 2048;
inline constexpr std::size_t kInitialOutputReserve = 1024;
// The most of a child's standard output, and as much of its standard error, that is kept: far
// above what any tool or script prints. The rest is read and dropped, so the child never waits
// on a full pipe, and a child that prints without end cannot grow the program.
inline constexpr std::size_t kMaxCapturedOutputBytes = 16 * 1024 * 1024;

// Where sessions are found and whether starting as the user switches credentials (needs root).
// Tests point the session file elsewhere and run without the switch.
struct UserStartOptions {
  std::string utmpFile;  // empty: the system's utmpx file
  bool switchCredentials = true;
};

// One logged-on session as the session enumeration reports it.
struct SessionInfo {
  std::int32_t sessionId = 0;
  std::string stationName;
  bool active = false;
  std::string user;
};

std::unique_ptr<IProcessExecuter> MakeProcessExecuter();
std::unique_ptr<IProcessExecuter> MakeProcessExecuter(UserStartOptions options);

// The command line for log lines: blank-separated, quoted where a blank or quote needs it.
std::wstring BuildCommandLine(const std::vector<std::wstring>& arguments);
// The command line as it may be logged: the user information of every URL in it masked.
std::wstring MaskCommandLineCredentials(const std::wstring& commandLine);

// The run behind Execute, with the time-out as a parameter (tests use a short one).
int ExecuteAndCapture(const std::vector<std::wstring>& arguments, int timeoutMs, bool& timedOut,
                      std::string& standardOutput, std::string& standardError);

// Reads the pipe to its end; once running is false (the child has ended), stops after
// kReaderDrainQuietMs without data or kReaderDrainMaxMs in all. Keeps the first
// kMaxCapturedOutputBytes (logging once that the rest is dropped); never throws.
std::string ReadPipeToString(int readFd, const std::atomic<bool>& running, int wakeFd);

// Waits for the child, kills its process group on time-out. The exit code, or -1 / a non-zero
// error code as the outcome table says.
int WaitForProcessWithTimeout(pid_t pid, int timeoutMs, bool& timedOut);

// Calls the visitor for each session, in the order the system lists them, until it returns false.
void FindActiveSession(const std::string& utmpFile, const std::function<bool(const SessionInfo&)>& visitor);

// A process's exit code as Windows reports one: the status 0 to 255, -1 when a signal ended it.
int ExitCodeFromStatus(int status);

// ASCII letters A-Z to a-z, every other byte kept.
std::string LowerAscii(std::string text);

}  // namespace process_executer

class ProcessExecuter : public IProcessExecuter {
 public:
  explicit ProcessExecuter(process_executer::UserStartOptions options = {}) : options_(std::move(options)) {}
  int RunPowerShellScript(const std::wstring& powerShellPath, const std::wstring& scriptPath,
                          const std::vector<std::wstring>& extraArguments, std::string& standardOutput,
                          std::string& standardError) override;
  int Execute(const std::vector<std::wstring>& arguments, std::string& standardOutput,
              std::string& standardError) override;
  int Execute(const std::vector<std::wstring>& arguments) override;
  std::vector<ProcessInfo> ListProcesses() override;
  tl::expected<std::unique_ptr<ProcessHandle>, StartError> Start(const std::vector<std::wstring>& arguments,
                                                                 int runAs) override;
  bool HasTimedOut() override { return timed_out; }

 private:
  process_executer::UserStartOptions options_;
  bool timed_out = false;
};

namespace process_executer {
tl::expected<std::unique_ptr<ProcessHandle>, StartError> StartAsCurrentUser(const std::vector<std::wstring>& arguments);
tl::expected<std::unique_ptr<ProcessHandle>, StartError> StartAsLoggedInUser(const std::vector<std::wstring>& arguments,
                                                                             const UserStartOptions& options);
}  // namespace process_executer

}  // namespace halvo
