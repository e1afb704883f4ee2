#pragma once
// What the two download benchmarks share: the `curl` command line sides that a download client
// is measured against, from the same server and the same request.
//   curl_file     `curl -o FILE`: receive and write, the ceiling a client that also hashes aims at
//   curl_null     `curl -o /dev/null`: receive only
//   curl_openssl  `curl -o FILE` then `openssl dgst -sha256 FILE` (8 KiB reads)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

extern char** environ;

namespace halvo::bench {

inline constexpr const char* kCurlFileSide = "curl_file";
inline constexpr const char* kCurlNullSide = "curl_null";
inline constexpr const char* kCurlOpensslSide = "curl_openssl";

// Runs a program with its arguments (no shell), its output discarded; whether it exited with 0.
inline bool RunQuietly(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The three curl sides; curlRequest is the curl command and its arguments without the output
// option (the URL included). file is where curl writes, removed after each run.
inline std::vector<Side> CurlSides(const std::vector<std::string>& curlRequest, const std::filesystem::path& file) {
  const auto fetchTo = [curlRequest](const std::string& output) {
    std::vector<std::string> args = curlRequest;
    args.insert(args.begin() + 1, {"-o", output});
    return RunQuietly(args);
  };
  const auto removeFile = [file] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  return {
      {kCurlFileSide,
       [=] {
         const bool ok = fetchTo(file.string());
         removeFile();
         return ok;
       }},
      {kCurlNullSide, [=] { return fetchTo("/dev/null"); }},
      {kCurlOpensslSide,
       [=] {
         const bool ok = fetchTo(file.string()) && RunQuietly({"openssl", "dgst", "-sha256", file.string()});
         removeFile();
         return ok;
       }},
  };
}

}  // namespace halvo::bench
