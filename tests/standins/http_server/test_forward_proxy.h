#pragma once
// A forward proxy with Basic authentication for tests: tinyproxy run in the foreground with a
// generated configuration, on 127.0.0.1 and a port chosen at run time. Stopped (by its process
// id) in the destructor.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace halvo::test {

class TestForwardProxy {
 public:
  // user empty: no authentication asked.
  TestForwardProxy(const std::filesystem::path& workFolder, std::string user, std::string password);
  ~TestForwardProxy();
  TestForwardProxy(const TestForwardProxy&) = delete;
  TestForwardProxy& operator=(const TestForwardProxy&) = delete;

  const std::string& Host() const { return host_; }
  std::uint16_t Port() const { return port_; }
  // Everything the proxy logged so far (its requests included).
  std::string Log() const;
  // Whether the proxy binary is installed.
  static bool Available();

 private:
  std::filesystem::path folder_;
  std::string host_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace halvo::test
