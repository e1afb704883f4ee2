#pragma once
// Watches the endpoint agent that started this program. The agent holds a machine-wide
// named mutex while it runs; when that mutex is free (the agent ended) or gone, the watch
// thread clears agentAlive once, and the engines stop at their next patch.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace halvo {

// True from program start; only the watch thread writes it, and only to clear it.
extern std::atomic<bool> agentAlive;

// The agent's global mutex.
inline constexpr std::string_view kAgentMutexName = "Global\\kelto_agent_unique_mx";

class IParentWatchDog {
 public:
  virtual void Start() = 0;
  virtual ~IParentWatchDog() = default;
};

class AgentWatchDog : public IParentWatchDog {
 public:
  explicit AgentWatchDog(std::string mutexName = std::string(kAgentMutexName));
  // Cancels the wait, joins the thread and closes the cancel event.
  ~AgentWatchDog() override;
  AgentWatchDog(const AgentWatchDog&) = delete;
  AgentWatchDog& operator=(const AgentWatchDog&) = delete;

  // Starts the watch thread; throws std::system_error when no thread can be made.
  void Start() override;

 private:
  void Watch();

  std::thread thread_;
  int cancelEvent_ = -1;  // an eventfd; -1 when it could not be made
  std::string mutexName_;
};

class NoParentWatchDog : public IParentWatchDog {
 public:
  void Start() override {}
};

namespace parent_mutex_watchdog {

// An AgentWatchDog when the parent is watched, else the watchdog that does nothing.
std::shared_ptr<IParentWatchDog> MakeParentWatchDog(bool watchParent);

}  // namespace parent_mutex_watchdog

}  // namespace halvo
