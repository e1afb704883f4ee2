/*
 * Starts test programs with posix_spawn, each in a new process group, and collects what they
 * write. RunProcess feeds /dev/null as input and drains stdout and stderr with poll until both
 * close or the deadline passes. On time-out it kills the whole group, and in either case it reaps
 * the child. InteractiveProcess keeps a pipe into the child's input and one from its output, reads
 * lines through a buffer, and kills and reaps a child not yet waited for when it is destroyed.
 * Pipes are close-on-exec, so only the ends duplicated onto 0, 1 and 2 reach the child.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

// BuildEnvironment copies the parent's variables from environ.
extern char** environ;

namespace halvo::e2e {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe MakePipe() {
  int fds[2];
  // Without O_CLOEXEC a write end leaked into a child would keep the matching read from ever
  // seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {fds[0], fds[1]};
}

std::vector<std::string> BuildEnvironment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    // Entries without '=' are dropped, and for a repeated name the last entry wins. An override of
    // {"HOME", nullopt} removes HOME; {"X", "1"} adds X=1.
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
  return result;
}

// The pointers point into texts, so texts must outlive the result and must not grow. The trailing
// nullptr ends the array as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Spawns with stdin/stdout/stderr taken from the given descriptors, in a new process group.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& environment,
            int in, int out, int err, const std::filesystem::path& workingFolder = {}) {
  // These copies give Pointers writable data that lives until posix_spawn returns.
  auto args = argv;
  auto env = BuildEnvironment(environment);
  auto argPointers = Pointers(args);
  auto envPointers = Pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child lead a new group whose id is its own pid, so kill(-pid) also reaches
  // its descendants.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path.
  const int rc = ::posix_spawn(&pid, argPointers[0], &actions, &attributes, argPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "posix_spawn " + argv[0]);
  return pid;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

ProcessOutcome RunProcess(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& environment,
                          std::chrono::milliseconds timeLimit, const std::filesystem::path& workingFolder) {
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const Pipe out = MakePipe();
  const Pipe err = MakePipe();
  const pid_t pid = Spawn(argv, environment, devNull, out.write, err.write, workingFolder);
  ::close(devNull);
  ::close(out.write);
  ::close(err.write);

  // The parent's write ends are already closed, so read returns 0 once the child and its
  // descendants have closed theirs.
  ProcessOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // On the deadline the group gets SIGKILL and reading stops; the output already read is kept.
    if (left.count() <= 0) {
      outcome.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    // EINTR goes round the loop again; any other poll error stops reading.
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a closed stream is marked -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes the ends still open after a time-out or a poll error.
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  // The child is reaped even after SIGKILL, so no zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exitCode = outcome.timedOut ? -1 : ExitCodeOf(status);
  return outcome;
}

InteractiveProcess::InteractiveProcess(const std::vector<std::string>& argv,
                                       const std::map<std::string, std::optional<std::string>>& environment) {
  // The child reads in.read as stdin and writes to out.write as stdout, while stderr is shared
  // with the test.
  const Pipe in = MakePipe();
  const Pipe out = MakePipe();
  pid_ = Spawn(argv, environment, in.read, out.write, 2);
  ::close(in.read);
  ::close(out.write);
  in_ = in.write;
  out_ = out.read;
}

// Closing in_ first gives the child end of file on stdin. A child not yet waited for has its whole
// group killed and then reaped.
InteractiveProcess::~InteractiveProcess() {
  if (in_ >= 0) ::close(in_);
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    Wait();
  }
  if (out_ >= 0) ::close(out_);
}

void InteractiveProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  // A child that has gone away makes this a broken pipe; the test sees it in the answers.
  ::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] const ssize_t written = ::write(in_, text.data(), text.size());
}

std::string InteractiveProcess::ReadLine(std::chrono::milliseconds timeLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  while (true) {
    // A line already buffered is returned without reading, so one read can supply several lines.
    // The newline is dropped.
    const auto eol = buffered_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd fd{out_, POLLIN, 0};
    // A poll time-out or an interrupt goes back to the deadline check.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    // A partial line stays in buffered_.
    if (n <= 0) return {};
    buffered_.append(buffer, static_cast<std::size_t>(n));
  }
}

int InteractiveProcess::Wait() {
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The status is cached so later calls and the destructor never wait twice. SIGKILL, for
    // example, gives -9.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  return *status_;
}

}  // namespace halvo::e2e
