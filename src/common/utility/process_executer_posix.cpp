// Processes on Linux: posix_spawn from an argument vector with close-on-exec pipes, a pidfd to
// wait on, the child's process group killed on time-out, and the user start through the
// platform layer's session lookup.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "common/logger/logger.h"
#include "common/monitoring/distress_monitor.h"
#include "common/utility/process_executer.h"
#include "common/utility/string_utils.h"
#include "platform/child_reaper.h"
#include "platform/process_list.h"
#include "platform/signals.h"
#include "platform/user_session.h"

// The environment handed to every child started without a user switch, so such children see this
// process's variables.
extern char** environ;

namespace halvo {
namespace process_executer {
namespace {

// Distress codes reported when the process group cannot be killed, or when a killed child is not
// reaped within the second wait.
constexpr const char* kTimeoutTerminateDistress = "HALVO_TIMEOUT_TERMINATE_ERROR";
constexpr const char* kProcessTerminateDistress = "HALVO_PROCESS_TERMINATE_ERROR";
constexpr const char* kTerminateDistressMessage = "ERROR: Timeout couldn't terminate the process";

// Never 0: a failure must not read as a clean exit.
int NonZero(int code) { return code != 0 ? code : -1; }

// Owns one descriptor, with -1 for none, and closes it on destruction or on Reset. Copying is
// disabled so that a descriptor is never closed twice.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Close(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The three pipes of a child; the program keeps the stdout and stderr read ends.
struct ChildPipes {
  // Set only after all three pipes exist. On an early failure it stays false, and the ends already
  // made are closed when the struct is destroyed.
  bool ok = false;
  ScopedFd stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;
};

// Both ends are close-on-exec, so no child started at the same time inherits them. The child gets
// its ends only through dup2 onto 0 to 2, and dup2 clears that flag on the copy.
bool MakePipe(ScopedFd& readEnd, ScopedFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.Reset(fds[0]);
  writeEnd.Reset(fds[1]);
  return true;
}

// Stops at the first pipe that cannot be made and logs which stream failed.
void CreateChildPipes(ChildPipes& pipes) {
  if (!MakePipe(pipes.stdinRead, pipes.stdinWrite)) {
    HALVO_LOG_ERROR("Failed to create pipe for STDIN");
    return;
  }
  if (!MakePipe(pipes.stdoutRead, pipes.stdoutWrite)) {
    HALVO_LOG_ERROR("Failed to create pipe for STDOUT");
    return;
  }
  if (!MakePipe(pipes.stderrRead, pipes.stderrWrite)) {
    HALVO_LOG_ERROR("Failed to create pipe for STDERR");
    return;
  }
  pipes.ok = true;
}

std::vector<std::string> NarrowArguments(const std::vector<std::wstring>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const auto& argument : arguments) out.push_back(string_utils::WideToUtf8(argument));
  return out;
}

// The pointers point into the strings' own buffers, so `arguments` must outlive the result and
// must not be changed meanwhile. The vector ends with the null that exec requires: {"ls","-l"}
// gives three entries, the last nullptr.
std::vector<char*> ArgvOf(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Credentials are masked before the line reaches any log.
std::string LoggedCommandLine(const std::vector<std::wstring>& arguments) {
  return string_utils::WideToUtf8(MaskCommandLineCredentials(BuildCommandLine(arguments)));
}

// A child starts with no blocked signals and the signals this process ignores at their default.
void ResetSignals(posix_spawnattr_t& attributes, short extraFlags) {
  // Signals the platform layer lists are reset to their default action in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  platform::AddSignalsDefaultInChildren(defaults);
  sigset_t noMask;
  sigemptyset(&noMask);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setsigmask(&attributes, &noMask);
  ::posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
}

// Descriptors that the child receives as 0, 1 and 2.
struct StandardStreams {
  int input;
  int output;
  int error;
};

// Starts argv (looked up along PATH) with the given standard streams, or ours when there are
// none; nothing else of ours is handed down. Returns 0 or the spawn error.
int SpawnChild(std::vector<char*>& argv, const StandardStreams* streams, bool ownProcessGroup, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // With no streams the child uses this process's own stdin, stdout and stderr.
  if (streams != nullptr) {
    ::posix_spawn_file_actions_adddup2(&actions, streams->input, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, streams->output, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, streams->error, STDERR_FILENO);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // POSIX_SPAWN_SETPGROUP is added only for an own group. Process group 0 makes the child's pid
  // its group id, which is what kill(-pid) relies on later.
  ResetSignals(attributes, ownProcessGroup ? POSIX_SPAWN_SETPGROUP : 0);
  if (ownProcessGroup) ::posix_spawnattr_setpgroup(&attributes, 0);
  // posix_spawnp reports failure through its return value, not errno. The file actions and
  // attributes are destroyed whether or not it succeeds.
  const int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  return error;
}

// Raw syscall; it returns -1 on failure, and callers then fall back to polling waitpid.
int OpenPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// One wait for the child's end: kWaitObject0 (status filled), kWaitTimeout or kWaitFailed (errno set).
std::uint32_t WaitExit(pid_t pid, int pidfd, int timeoutMs, int& status) {
  using Clock = std::chrono::steady_clock;
  // Computed even for a negative timeout, which means waiting without a limit and never reads the
  // deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Clamped at 0, so a passed deadline gives poll a zero timeout. Retries after EINTR therefore
  // never stretch the deadline.
  auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
  };
  if (pidfd >= 0) {
    for (;;) {
      // A pidfd becomes readable when the process exits.
      pollfd item{pidfd, POLLIN, 0};
      const int rc = ::poll(&item, 1, timeoutMs < 0 ? -1 : remaining());
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return kWaitFailed;
      if (rc == 0) return kWaitTimeout;
      break;
    }
    for (;;) {
      // The process has already ended, so this blocking waitpid returns at once with the status
      // and reaps the child.
      const pid_t done = ::waitpid(pid, &status, 0);
      if (done == pid) return kWaitObject0;
      if (done < 0 && errno == EINTR) continue;
      return kWaitFailed;
    }
  }
  // Kernels without pidfd: ask every few milliseconds.
  for (;;) {
    // WNOHANG returns 0 while the child still runs.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return kWaitObject0;
    if (done < 0 && errno != EINTR) return kWaitFailed;
    // The deadline is checked after each try, so a timeout of 0 still gets one look at the child.
    if (timeoutMs >= 0 && remaining() == 0) return kWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Any exception from the monitor is caught here and logged, so it never escapes the time-out path.
void CaptureTerminateDistress(const char* code) {
  try {
    DistressMonitor::Instance().Capture(kDistressError, code, kTerminateDistressMessage);
  } catch (...) {
    HALVO_LOG_FATAL("Failed to capture distress message!");
  }
}

}  // namespace

// Only a normal exit yields its code. For example, exit(3) gives 3, while death by SIGKILL or a
// stop gives -1.
int ExitCodeFromStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// Reads until end of file or a read error. After `running` goes false, it also stops after
// kReaderDrainQuietMs of silence or kReaderDrainMaxMs in all. Output past kMaxCapturedOutputBytes
// is read but discarded.
std::string ReadPipeToString(int readFd, const std::atomic<bool>& running, int wakeFd) {
  std::string text;
  // Once set, what the child writes is still read, so that it never blocks, but not kept.
  bool dropping = false;
  const auto keep = [&](const char* data, std::size_t count) {
    // Never more than the cap in total. For example, with a cap of 10, 8 bytes kept and 5
    // arriving, 2 are kept and dropping begins. At exactly the cap, kept is 0.
    const std::size_t kept = std::min(count, kMaxCapturedOutputBytes - text.size());
    try {
      text.append(data, kept);
    } catch (const std::exception& e) {
      dropping = true;
      HALVO_LOG_ERROR("Failed to keep the output of a child process: {}; the rest is read and dropped", e.what());
      return;
    }
    if (kept < count) {
      dropping = true;
      HALVO_LOG_WARN("The output of a child process is longer than {} bytes; the rest is read and dropped",
                     kMaxCapturedOutputBytes);
    }
  };
  try {
    text.reserve(kInitialOutputReserve);
  } catch (const std::exception&) {
    // The first append tries again and reports.
  }
  char buffer[kReadChunkBytes];
  // Set once, the first time `running` is seen false, and bounds the whole drain.
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  for (;;) {
    const bool draining = !running.load();
    if (draining && !drainUntil) drainUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReaderDrainMaxMs);
    if (drainUntil && std::chrono::steady_clock::now() >= *drainUntil) break;
    pollfd items[2] = {{readFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // While running, it waits without limit on the pipe and the wake descriptor. Once draining, or
    // with no wake descriptor, it polls only the pipe, with the quiet timeout.
    const int rc = ::poll(items, draining || wakeFd < 0 ? 1 : 2, draining ? kReaderDrainQuietMs : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A zero result is possible only while draining, since otherwise the timeout is infinite.
    if (rc == 0) break;  // the child is gone and a descendant keeps the pipe open without writing
    // The eventfd count is never read, so it stays readable. That does no harm, because draining
    // polls the pipe alone.
    if (items[0].revents == 0) continue;  // woken: the child has ended, drain from now on
    // POLLHUP also lands here; read then returns 0 and the loop ends.
    const auto n = ::read(readFd, buffer, sizeof buffer);
    if (n > 0) {
      if (!dropping) keep(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return text;
}

// Returns the child's exit code, -1 after a time-out kill, or a non-zero errno on failure.
// timedOut is set on every path.
int WaitForProcessWithTimeout(pid_t pid, int timeoutMs, bool& timedOut) {
  // If pidfd_open fails this holds -1, and WaitExit polls instead. The descriptor is closed on
  // every return.
  ScopedFd pidfd(OpenPidFd(pid));
  int status = 0;
  const auto first = WaitExit(pid, pidfd.get(), timeoutMs, status);
  if (first == kWaitObject0) {
    timedOut = false;
    return ExitCodeFromStatus(status);
  }
  if (first == kWaitFailed) {
    // errno is saved before logging can overwrite it.
    const int code = errno;
    timedOut = false;
    HALVO_LOG_ERROR("Failure while waiting for process with code: [{}], Wait result: [{}]",
                    static_cast<std::uint32_t>(code), first);
    return NonZero(code);
  }
  timedOut = true;
  HALVO_LOG_INFO("Timeout process: Forcing close");
  // The child leads its own process group; its descendants go with it.
  if (::kill(-pid, SIGKILL) != 0) {
    const int code = errno;
    HALVO_LOG_ERROR("Failed to terminate process with code: [{}], Wait result: [{}] ", static_cast<std::uint32_t>(code),
                    first);
    CaptureTerminateDistress(kProcessTerminateDistress);
    return NonZero(code);
  }
  // The second wait is bounded by kTerminateWaitMs.
  const auto second = WaitExit(pid, pidfd.get(), kTerminateWaitMs, status);
  if (second == kWaitObject0) {
    HALVO_LOG_INFO("Sucessfully terminated on timeout process");
    return -1;
  }
  // A second time-out sets no errno, so it is reported as 0, which NonZero turns into -1.
  const int code = second == kWaitFailed ? errno : 0;
  HALVO_LOG_ERROR("Timeout couldn't terminate the process. Error code: [{}], Wait result: [{}]",
                  static_cast<std::uint32_t>(code), second);
  CaptureTerminateDistress(kTimeoutTerminateDistress);
  return NonZero(code);
}

// Spawns the arguments with piped streams and reads stdout and stderr on two threads while this
// thread waits, killing the group on time-out. Both texts are returned only once the readers are
// joined. Failures before the wait return -1.
int ExecuteAndCapture(const std::vector<std::wstring>& arguments, int timeoutMs, bool& timedOut,
                      std::string& standardOutput, std::string& standardError) {
  // Used only for logging.
  const auto commandLine = MaskCommandLineCredentials(BuildCommandLine(arguments));
  ChildPipes pipes;
  CreateChildPipes(pipes);
  if (!pipes.ok) {
    HALVO_LOG_ERROR("Failed to create pipes for process");
    return -1;
  }

  auto narrow = NarrowArguments(arguments);
  auto argv = ArgvOf(narrow);
  pid_t pid = -1;
  // Its own process group, so a time-out can kill it with everything it started.
  const StandardStreams streams{pipes.stdinRead.get(), pipes.stdoutWrite.get(), pipes.stderrWrite.get()};
  // Empty arguments would leave argv[0] null, so they fail with EINVAL without a spawn.
  const int spawnError = narrow.empty() ? EINVAL : SpawnChild(argv, &streams, true, pid);
  if (narrow.empty() || spawnError != 0) {
    HALVO_LOG_SYSTEM_ERROR(error, spawnError, L"Failed to create process: {}", commandLine);
    return -1;
  }

  // Only the child holds its ends now: its stdin reads end of file at once, and each reader sees
  // the end of its pipe when the child and its descendants are done with it.
  pipes.stdinRead.Close();
  // Closing this process's copies of the write ends lets each reader see end of file.
  pipes.stdoutWrite.Close();
  pipes.stderrWrite.Close();
  pipes.stdinWrite.Close();

  // Writing to it wakes readers blocked in poll. If eventfd fails, wake holds -1 and the readers
  // watch only their pipe.
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC));
  // Shared by both readers; it turns false only after the child is waited for.
  std::atomic<bool> running{true};
  std::string outputText;
  std::string errorText;
  std::thread outputReader;
  std::thread errorReader;
  try {
    // The lambdas capture locals by reference. Every return path joins the threads before those
    // locals go away.
    outputReader = std::thread([&] { outputText = ReadPipeToString(pipes.stdoutRead.get(), running, wake.get()); });
    errorReader = std::thread([&] { errorText = ReadPipeToString(pipes.stderrRead.get(), running, wake.get()); });
  } catch (const std::exception& e) {
    // Without both readers the child could block on a full pipe: end it and report a failure.
    HALVO_LOG_ERROR("Failed to start a pipe reader thread: {}", e.what());
    ::kill(-pid, SIGKILL);
    int status = 0;
    // The child is reaped, retrying on EINTR, so it leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Any reader that did start is switched to draining and woken, then joined.
    running = false;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake.get(), &one, sizeof one);
    if (outputReader.joinable()) outputReader.join();
    if (errorReader.joinable()) errorReader.join();
    return -1;
  }

  const int exitCode = WaitForProcessWithTimeout(pid, timeoutMs, timedOut);

  // `running` must be false before the wake write, so a woken reader finds itself in drain mode
  // rather than waiting again.
  running = false;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake.get(), &one, sizeof one);
  // The threads assign outputText and errorText, so those strings are read only after the joins.
  outputReader.join();
  errorReader.join();
  standardOutput = std::move(outputText);
  standardError = std::move(errorText);

  HALVO_LOG_INFO(L"Completed command[{}]: {}", commandLine, static_cast<std::uint32_t>(exitCode));
  return exitCode;
}

// Copies every session record first, then calls the visitor on active ones until it returns false.
// An empty file name means the platform's default utmp file. A missing count is logged as 0.
void FindActiveSession(const std::string& utmpFile, const std::function<bool(const SessionInfo&)>& visitor) {
  std::vector<SessionInfo> sessions;
  const auto count = platform::ForEachSession(utmpFile.empty() ? platform::kDefaultUtmpFile : utmpFile,
                                              [&](const platform::SessionRecord& record) {
                                                sessions.push_back({record.sessionId, record.line, record.active,
                                                                    record.user});
                                                return true;
                                              });
  HALVO_LOG_DEBUG("Found sessions: {}", count.value_or(0));
  for (const auto& session : sessions) {
    if (session.active && !visitor(session)) {
      HALVO_LOG_INFO("Found an active session.");
      return;
    }
    HALVO_LOG_DEBUG("Session is not currently active");
  }
}

// The child shares this process's streams, environment and process group. The handle owns the pid
// and reaps it.
tl::expected<std::unique_ptr<ProcessHandle>, StartError> StartAsCurrentUser(const std::vector<std::wstring>& arguments) {
  const auto logged = LoggedCommandLine(arguments);
  HALVO_LOG_DEBUG("Running as current user: {}", logged);
  auto narrow = NarrowArguments(arguments);
  auto argv = ArgvOf(narrow);
  pid_t pid = -1;
  const int error = narrow.empty() ? EINVAL : SpawnChild(argv, nullptr, false, pid);
  if (error != 0) {
    // The spawn error is logged in hexadecimal; the caller receives only CreateProcessFailed.
    HALVO_LOG_ERROR("CreateProcessW failed for {} with error 0x{:x}", logged, static_cast<std::uint32_t>(error));
    return tl::make_unexpected(StartError::CreateProcessFailed);
  }
  return std::make_unique<ProcessHandlePosix>(true, pid);
}

// Runs the arguments as the user of the first active session whose account can be looked up. The
// child gets an environment built for that account.
tl::expected<std::unique_ptr<ProcessHandle>, StartError> StartAsLoggedInUser(const std::vector<std::wstring>& arguments,
                                                                             const UserStartOptions& options) {
  const auto logged = LoggedCommandLine(arguments);
  HALVO_LOG_DEBUG("Running as logged in user: {}", logged);
  std::optional<platform::UserAccount> account;
  // Returning false once an account is found stops the scan. Sessions whose user cannot be looked
  // up are passed over.
  FindActiveSession(options.utmpFile, [&](const SessionInfo& session) {
    if (!session.active) return true;
    account = platform::LookupUser(session.user);
    return !account.has_value();
  });
  if (!account) {
    HALVO_LOG_WARN("No user session active detected, process will not run");
    return tl::make_unexpected(StartError::NoActiveUserSession);
  }
  const auto environment = platform::BuildUserEnvironment(*account);
  if (!environment) {
    // Never fall back to the service's own environment for another user's process.
    HALVO_LOG_ERROR("CreateEnvironment block for logged user failed 0x{:x}", static_cast<std::uint32_t>(EINVAL));
    HALVO_LOG_ERROR("Process will not run as the logged on user: {}", environment.error());
    return tl::make_unexpected(StartError::CreateProcessFailed);
  }
  // Arguments are narrowed to UTF-8 again here, and options.switchCredentials is passed on
  // unchanged.
  const auto pid = platform::SpawnAsUser(NarrowArguments(arguments), *account, *environment, options.switchCredentials);
  if (!pid) {
    HALVO_LOG_ERROR("CreateProcessAsUserW failed for {} with error 0x{:x}", logged, static_cast<std::uint32_t>(pid.error()));
    return tl::make_unexpected(StartError::CreateProcessFailed);
  }
  return std::make_unique<ProcessHandlePosix>(true, *pid);
}

}  // namespace process_executer

// pidfd_ is -1 when pidfd_open fails; Wait then sleeps between checks.
ProcessHandlePosix::ProcessHandlePosix(bool owns, pid_t pid) : owns_(owns), pid_(pid) {
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The pidfd is closed before reaping, which does not need it.
ProcessHandlePosix::~ProcessHandlePosix() {
  if (owns_ && pidfd_ >= 0) ::close(pidfd_);
  // The process runs on; its exit status is collected when it ends, so it leaves no zombie.
  if (owns_ && !Reap(false)) platform::ReapWhenDone(pid_);
}

// The exit code is cached after the first successful waitpid. Later calls return true without
// asking again, since a reaped pid can no longer be waited for. Returns false while the child runs
// or when waitpid fails.
bool ProcessHandlePosix::Reap(bool block) {
  if (exitCode_) return true;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (done == pid_) {
      exitCode_ = process_executer::ExitCodeFromStatus(status);
      return true;
    }
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
}

// Signal 0 only tests whether the pid exists. A process that is not our child, or one already
// gone, answers 0.
std::uint32_t ProcessHandlePosix::GetExitCode() {
  if (Reap(false)) return static_cast<std::uint32_t>(*exitCode_);
  // Still running when our own child cannot be reaped yet; anything else cannot be asked.
  return ::kill(pid_, 0) == 0 ? kStillActive : 0;
}

bool ProcessHandlePosix::Wait(std::uint64_t timeoutMs) {
  if (exitCode_) return true;
  // Only the low 32 bits count, and all ones means no limit. For example, 0x100000005 waits 5 ms,
  // and 0xFFFFFFFF blocks in Reap.
  const auto low = static_cast<std::uint32_t>(timeoutMs & 0xFFFFFFFFu);
  if (low == 0xFFFFFFFFu) return Reap(true);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(low);
  for (;;) {
    if (Reap(false)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // poll takes an int. left can exceed INT_MAX, since low can reach 2^32-1.
    const int slice = static_cast<int>(std::min<long long>(left, INT_MAX));
    if (pidfd_ >= 0) {
      pollfd item{pidfd_, POLLIN, 0};
      const int rc = ::poll(&item, 1, slice);
      // poll returns on exit or at the slice's end; the loop then checks with Reap again.
      if (rc < 0 && errno != EINTR) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(slice, 5)));
    }
  }
}

// Names are lowered to ASCII. A failed or empty listing is logged and returns an empty vector.
std::vector<ProcessInfo> ProcessExecuter::ListProcesses() {
  const auto listed = platform::ListProcesses();
  if (!listed) {
    HALVO_LOG_ERROR("Couldn't retrieve snapshot of processes, 0x{:x}", static_cast<std::uint32_t>(listed.error()));
    return {};
  }
  if (listed->empty()) {
    HALVO_LOG_ERROR("Couldn't retrieve data from process, 0x{:x}", static_cast<std::uint32_t>(ESRCH));
    return {};
  }
  std::vector<ProcessInfo> processes;
  processes.reserve(listed->size());
  for (const auto& entry : *listed) processes.push_back({process_executer::LowerAscii(entry.name), entry.pid});
  HALVO_LOG_DEBUG("Retrieved {} processes from the system", processes.size());
  return processes;
}

}  // namespace halvo
