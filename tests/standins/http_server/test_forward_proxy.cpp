/*
 * Runs a tinyproxy forward proxy on loopback for tests. The constructor picks a port, writes a
 * config and log paths into the work folder, spawns tinyproxy and polls until it accepts
 * connections or fails. The destructor terminates and reaps the process. Log returns both output
 * files for diagnostics.
 */
#include "http_server/test_forward_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// The spawned proxy inherits this process's environment through posix_spawn.
extern char** environ;

namespace halvo::test {
namespace {

constexpr const char* kProxyBinary = "/usr/bin/tinyproxy";
constexpr auto kStartWait = std::chrono::seconds(10);

// A free loopback port: bound, read back and released. tinyproxy takes it right after.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // getsockname reports the port the system assigned to the port-0 bind.
  return ntohs(addr.sin_port);
}

// A successful connect shows something is listening on the port. Used to detect when tinyproxy is
// up.
bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool TestForwardProxy::Available() { return ::access(kProxyBinary, X_OK) == 0; }

TestForwardProxy::TestForwardProxy(const std::filesystem::path& workFolder, std::string user, std::string password)
    : folder_(workFolder) {
  std::filesystem::create_directories(folder_);
  port_ = FreePort();
  const auto config = folder_ / "tinyproxy.conf";
  {
    std::ofstream out(config);
    out << "Port " << port_ << "\n"
        << "Listen " << host_ << "\n"
        << "Timeout 60\n"
        << "MaxClients 32\n"
        << "LogLevel Info\n"
        << "LogFile \"" << (folder_ / "tinyproxy.log").string() << "\"\n"
        << "DisableViaHeader Yes\n"
        << "Allow 127.0.0.1\n";
    // Proxy authentication is configured only when a user name is given, otherwise the proxy
    // accepts without it.
    if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
    // When running as root, the proxy switches to nobody/nogroup.
    if (::geteuid() == 0) out << "User nobody\nGroup nogroup\n";
  }
  // Opening the folder to everyone lets the proxy, possibly running as nobody, write its log file
  // there.
  std::filesystem::permissions(folder_, std::filesystem::perms::all, std::filesystem::perm_options::add);
  const std::string configText = config.string();
  // "-d" keeps tinyproxy in the foreground, so pid_ is the process that waitpid and kill reach.
  const char* argv[] = {kProxyBinary, "-d", "-c", configText.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string stderrPath = (folder_ / "tinyproxy.stderr").string();
  // The proxy's stderr goes to a file in the folder, so Log can show why it failed to start.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, kProxyBinary, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start tinyproxy");
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  // Polls every 20 ms for up to 10 s. A child that has already exited is reaped, and pid_ is
  // cleared so the destructor does not signal a reused pid.
  while (!Accepts(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("tinyproxy exited at start: " + Log());
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tinyproxy did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TestForwardProxy::~TestForwardProxy() {
  // Sends SIGTERM and then waits, so no zombie is left behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TestForwardProxy::Log() const {
  std::string text;
  // The log file comes first and stderr second. A missing file adds nothing.
  for (const char* name : {"tinyproxy.log", "tinyproxy.stderr"}) {
    std::ifstream in(folder_ / name);
    std::stringstream s;
    s << in.rdbuf();
    text += s.str();
  }
  return text;
}

}  // namespace halvo::test
