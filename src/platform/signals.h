#pragma once
// Signal dispositions of the program and of the programs it starts.
#include <csignal>

namespace halvo::platform {

// Signals this program ignores that a program it starts must find at their default.
inline constexpr int kSignalsDefaultInChildren[] = {SIGPIPE, SIGXFSZ};

// A write beyond the file-size limit (ulimit -f) then fails with EFBIG and is handled as a full
// disk is, instead of ending the run by SIGXFSZ.
void IgnoreFileSizeSignal();

// Adds kSignalsDefaultInChildren to the set (for posix_spawnattr_setsigdefault).
void AddSignalsDefaultInChildren(sigset_t& set);
// Puts kSignalsDefaultInChildren back to their default (in a forked child before exec).
void ResetSignalsDefaultInChildren();

}  // namespace halvo::platform
