#pragma once
// A child process started from an argument vector (never through a shell), in its own
// process group, with pipes on its standard streams.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvo::e2e {

struct ProcessOutcome {
  int exitCode = -1;  // -1 when killed by a signal or the time limit
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs the program to its end or the time limit (the whole process group is then killed).
// Standard input reads as end of file. `environment` overrides or adds variables; a
// variable mapped to nullopt is removed. The child starts in workingFolder (empty: the caller's).
ProcessOutcome RunProcess(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& environment,
                          std::chrono::milliseconds timeLimit, const std::filesystem::path& workingFolder = {});

// A long-running child the test talks to line by line.
class InteractiveProcess {
 public:
  InteractiveProcess(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& environment);
  ~InteractiveProcess();
  InteractiveProcess(const InteractiveProcess&) = delete;
  InteractiveProcess& operator=(const InteractiveProcess&) = delete;

  void WriteLine(const std::string& line);
  // The next line of standard output; empty on end of file or time-out.
  std::string ReadLine(std::chrono::milliseconds timeLimit);
  // Waits for the child's end; its exit code, or -(signal) when a signal ended it.
  int Wait();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

}  // namespace halvo::e2e
