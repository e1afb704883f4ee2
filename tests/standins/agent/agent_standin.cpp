// Stands in for the endpoint agent: holds its global mutex (a flock'ed lock file), gives it
// back, or dies holding it, as the test asks on standard input.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr const char* kDefaultName = "kelto_agent_unique_mx";
constexpr const char* kDefaultLockDir = "/run/lock/halvo";

void Answer(const char* text) {
  std::cout << text << std::endl;
}

bool Lock(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* dirValue = std::getenv("HALVO_LOCK_DIR");
  const std::string dir = (dirValue != nullptr && *dirValue != '\0') ? dirValue : kDefaultLockDir;
  const std::string name = argc > 1 ? argv[1] : kDefaultName;
  ::mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/" + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 || !Lock(fd)) {
    std::cerr << "cannot hold " << path << ": " << std::strerror(errno) << std::endl;
    return 2;
  }
  Answer("held");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "release") {
      ::flock(fd, LOCK_UN);
      Answer("released");
    } else if (line == "hold") {
      if (!Lock(fd)) return 2;
      Answer("held");
    } else if (line == "die") {
      ::raise(SIGKILL);
    } else if (line == "quit") {
      break;
    }
  }
  ::close(fd);
  return 0;
}
