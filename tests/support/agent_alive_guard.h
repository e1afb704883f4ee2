#pragma once
// Restores the agent-alive flag that a test cleared, however the test ends.
#include "common/monitoring/parent_watchdog.h"

namespace halvo::test {

struct AgentAliveGuard {
  ~AgentAliveGuard() { agentAlive = true; }
};

}  // namespace halvo::test
