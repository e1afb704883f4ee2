/*
 * Sets signal dispositions: this process ignores SIGXFSZ, and a started program gets each listed
 * signal back at its default.
 */
#include "platform/signals.h"

namespace halvo::platform {

void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void AddSignalsDefaultInChildren(sigset_t& set) {
  for (const int signal : kSignalsDefaultInChildren) sigaddset(&set, signal);
}

void ResetSignalsDefaultInChildren() {
  for (const int signal : kSignalsDefaultInChildren) ::signal(signal, SIG_DFL);
}

}  // namespace halvo::platform
