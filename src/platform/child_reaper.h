#pragma once
// Children whose handle was dropped while they still ran: somebody must collect their exit
// status, or each one stays a zombie until the program ends.
#include <sys/types.h>

#include <chrono>

namespace halvo::platform {

// How long the reaper sleeps between looks when the kernel offers no pidfd to wait on.
inline constexpr std::chrono::milliseconds kReaperPollInterval{200};

// Collects the exit status of this child of ours as soon as it ends. The first call starts one
// background thread that serves every later call; nobody else may wait for the pid afterwards.
void ReapWhenDone(pid_t pid);

}  // namespace halvo::platform
