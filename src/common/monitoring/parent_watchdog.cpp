/*
 * Defines the agent-alive flag and picks the watchdog implementation.
 */
#include "common/monitoring/parent_watchdog.h"

namespace halvo {

// constinit makes this true before any dynamic initialization runs.
constinit std::atomic<bool> agentAlive{true};

namespace parent_mutex_watchdog {

std::shared_ptr<IParentWatchDog> MakeParentWatchDog(bool watchParent) {
  if (watchParent) return std::make_shared<AgentWatchDog>();
  return std::make_shared<NoParentWatchDog>();
}

}  // namespace parent_mutex_watchdog

}  // namespace halvo
