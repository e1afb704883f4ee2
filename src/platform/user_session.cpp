/*
 * Reads login records from a utmpx file, resolves a user's passwd entry and supplementary groups,
 * builds a minimal login environment and starts a program as that user. The usual order is
 * LookupUser, then BuildUserEnvironment, then SpawnAsUser with both results. SpawnAsUser finds the
 * program itself through ResolveExecutable with the PATH of the given environment, and a child
 * that fails before exec reports its errno back through a close-on-exec pipe.
 */
#include "platform/user_session.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/signals.h"

namespace halvo::platform {
namespace {

// utmpx text fields need no terminating null when full, so strnlen stops at the field's size.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<int> ForEachSession(const std::filesystem::path& utmpFile,
                                  const std::function<bool(const SessionRecord&)>& visitor) {
  std::ifstream in(utmpFile, std::ios::binary);
  if (!in) return std::nullopt;
  int count = 0;
  struct utmpx entry {};
  // Only whole records are read; a trailing partial record is neither counted nor visited.
  while (in.read(reinterpret_cast<char*>(&entry), sizeof entry)) {
    ++count;
    SessionRecord record;
    record.sessionId = static_cast<std::int32_t>(entry.ut_session);
    record.line = FieldText(entry.ut_line, sizeof entry.ut_line);
    record.user = FieldText(entry.ut_user, sizeof entry.ut_user);
    record.active = entry.ut_type == USER_PROCESS;
    // The count includes the record whose visit stopped the loop.
    if (!visitor(record)) break;
  }
  return count;
}

std::optional<UserAccount> LookupUser(const std::string& name) {
  if (name.empty()) return std::nullopt;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, so a starting size is used instead; each ERANGE
  // doubles the buffer until the entry fits.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || found == nullptr) return std::nullopt;
  UserAccount account;
  account.name = entry.pw_name ? entry.pw_name : "";
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  account.home = entry.pw_dir ? entry.pw_dir : "";
  account.shell = entry.pw_shell ? entry.pw_shell : "";
  int count = 32;
  account.groups.resize(static_cast<std::size_t>(count));
  // getgrouplist returns -1 when the array is too small and sets count to the number it needs; the
  // array is grown past that and the call retried.
  while (::getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) < 0) {
    account.groups.resize(static_cast<std::size_t>(count) + 1);
    count = static_cast<int>(account.groups.size());
  }
  // On success count holds the number of groups stored, so the vector is cut to that.
  account.groups.resize(static_cast<std::size_t>(count));
  return account;
}

tl::expected<std::vector<std::string>, std::string> BuildUserEnvironment(const UserAccount& account) {
  if (account.name.empty()) return tl::make_unexpected(std::string("the account has no name"));
  if (account.home.empty()) return tl::make_unexpected("the account " + account.name + " has no home folder");
  const std::string shell = account.shell.empty() ? "/bin/sh" : account.shell;
  return std::vector<std::string>{
      "HOME=" + account.home,
      "USER=" + account.name,
      "LOGNAME=" + account.name,
      "SHELL=" + shell,
      std::string("PATH=") + kUserDefaultPath,
  };
}

std::string ResolveExecutable(const std::string& program, const std::string& searchPath) {
  // A name with a '/' is used as given, relative or absolute, without checking that it exists.
  if (program.empty() || program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  // The <= lets a trailing ':' give a final empty entry, which, like any empty entry, stands for
  // the current folder: "/bin:" with "ls" tries "/bin/ls", then "./ls".
  while (start <= searchPath.size()) {
    auto end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    const auto folder = searchPath.substr(start, end - start);
    const auto candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  // When nothing matches, the bare name reaches execve, which takes it relative to the current
  // folder.
  return program;
}

tl::expected<pid_t, int> SpawnAsUser(const std::vector<std::string>& argv, const UserAccount& account,
                                     const std::vector<std::string>& environment, bool switchCredentials) {
  if (argv.empty()) return tl::make_unexpected(EINVAL);
  // Everything the child touches is prepared here: after fork only async-signal-safe calls.
  std::string pathValue = kUserDefaultPath;
  for (const auto& entry : environment) {
    // The last PATH entry of the environment wins; without one, kUserDefaultPath is searched.
    if (entry.starts_with("PATH=")) pathValue = entry.substr(5);
  }
  const std::string program = ResolveExecutable(argv.front(), pathValue);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  sigset_t noSignalsBlocked;
  sigemptyset(&noSignalsBlocked);

  int report[2];
  // O_CLOEXEC lets a successful execve close the write end, so the parent's read then sees end of
  // file.
  if (::pipe2(report, O_CLOEXEC) != 0) return tl::make_unexpected(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return tl::make_unexpected(error);
  }
  if (pid == 0) {
    ::close(report[0]);
    // _exit skips the atexit handlers and the stream buffers the child copied from the parent.
    auto fail = [&]() {
      const int error = errno;
      [[maybe_unused]] auto ignored = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    // A fresh program starts with no blocked signals and the signals this process ignores at
    // their default.
    ::sigprocmask(SIG_SETMASK, &noSignalsBlocked, nullptr);
    ResetSignalsDefaultInChildren();
    if (::setsid() < 0) fail();
    if (switchCredentials) {
      // Groups and gid are set while still root; once setuid has dropped root they could no longer
      // be changed.
      if (::setgroups(account.groups.size(), account.groups.data()) != 0) fail();
      if (::setgid(account.gid) != 0) fail();
      if (::setuid(account.uid) != 0) fail();
    }
    // The report pipe is close-on-exec; everything else above standard error goes.
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    ::execve(program.c_str(), args.data(), envp.data());
    fail();
  }
  ::close(report[1]);
  int childError = 0;
  ssize_t n;
  do {
    // Blocks until the child execs (end of file, n is 0) or reports an errno (a whole int).
    n = ::read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that reported has exited or is about to, so it is reaped here; an errno of 0 still
    // reports failure, as ECHILD.
    return tl::make_unexpected(childError != 0 ? childError : ECHILD);
  }
  // End of file, a short read or a read error all count as a started program.
  return pid;
}

}  // namespace halvo::platform
