/*
 * Tests the parent watchdog, which watches the agent's named mutex and clears the global
 * agentAlive flag once the agent is gone. Each test gets its own lock folder named after the
 * process id and published through the lock-folder environment variable, so NamedLock finds the
 * agent mutex there. A test plays the agent by holding that mutex, starts a watchdog from
 * MakeParentWatchDog, and waits on the log or the flag; destroying the watchdog stops it. The last
 * test shows an install loop reading agentAlive between patches.
 */
#include "common/monitoring/parent_watchdog.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/data/patch_error.h"
#include "platform/named_lock.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Upper bound for the watch thread to notice a change; the tests return as soon as it does.
constexpr auto kNoticeLimit = std::chrono::seconds(10);

// Polls every 10 ms until the condition holds, returning false once kNoticeLimit has passed so an
// ASSERT fails instead of the test hanging.
bool WaitUntil(const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kNoticeLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ParentWatchDogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running side by side apart, and remove_all clears anything a
    // crashed earlier run left behind.
    lockDir_ = fs::temp_directory_path() / ("halvo-watchdog-" + std::to_string(::getpid()));
    fs::remove_all(lockDir_);
    fs::create_directories(lockDir_);
    ::setenv(platform::kLockDirVariable, lockDir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(lockDir_); }

  // The agent: holds its mutex through a separate open file, as another process would.
  platform::NamedLock HoldAgentMutex() {
    // Moving the held lock out hands it to the test, which can later unlock it to make the agent
    // vanish.
    auto lock = platform::NamedLock::Create(kAgentMutexName);
    EXPECT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->TryLock());
    return std::move(*lock);
  }

  fs::path lockDir_;
};

TEST_F(ParentWatchDogTest, ARunningAgentIsWatchedUntilTheRunEnds) {
  test::LogCapture log;
  auto agent = HoldAgentMutex();
  {
    // Leaving this scope destroys the watchdog while the agent still holds its mutex, so the stop
    // message is logged and the flag stays true.
    auto watchdog = parent_mutex_watchdog::MakeParentWatchDog(true);
    watchdog->Start();
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Watchdog Initialized"); }));
  }
  EXPECT_TRUE(log.Contains("Watchdog was stopped"));
  EXPECT_FALSE(log.Contains("Agent has gone offline"));
  EXPECT_TRUE(agentAlive.load());
}

TEST_F(ParentWatchDogTest, AnAgentThatReleasesItsMutexHasGoneOffline) {
  test::LogCapture log;
  auto agent = HoldAgentMutex();
  auto watchdog = parent_mutex_watchdog::MakeParentWatchDog(true);
  watchdog->Start();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Watchdog Initialized"); }));
  EXPECT_TRUE(agentAlive.load());
  // Releasing the mutex is how the agent's exit looks to the watchdog.
  agent.Unlock();
  ASSERT_TRUE(WaitUntil([] { return !agentAlive.load(); }));
  EXPECT_TRUE(log.Contains("Agent has gone offline"));
  // The watchdog gave the mutex back at once: the agent can take it again.
  EXPECT_TRUE(WaitUntil([&] { return agent.TryLock(); }));
  // The watch already ended when the agent went, so destroying the watchdog now logs no stop
  // message.
  watchdog.reset();
  EXPECT_FALSE(log.Contains("Watchdog was stopped"));
}

TEST_F(ParentWatchDogTest, AMissingAgentMutexMeansTheAgentIsGone) {
  test::LogCapture log;
  // Nobody holds the agent mutex here, so the watchdog clears the flag without ever logging its
  // initialization.
  auto watchdog = parent_mutex_watchdog::MakeParentWatchDog(true);
  watchdog->Start();
  ASSERT_TRUE(WaitUntil([] { return !agentAlive.load(); }));
  watchdog.reset();
  EXPECT_TRUE(log.Contains("Agent has gone offline"));
  EXPECT_FALSE(log.Contains("Watchdog Initialized"));
}

TEST_F(ParentWatchDogTest, WithoutParentNothingIsWatched) {
  test::LogCapture log;
  {
    auto watchdog = parent_mutex_watchdog::MakeParentWatchDog(false);
    watchdog->Start();
    // Without a parent the factory gives a NoParentWatchDog, which leaves the flag set and writes
    // nothing to the log.
    EXPECT_NE(dynamic_cast<NoParentWatchDog*>(watchdog.get()), nullptr);
  }
  EXPECT_TRUE(agentAlive.load());
  EXPECT_EQ(log.Text(), "");
}

// How an engine uses the flag: it tests it between patches and ends with the abort error.
PatchError InstallAll(const std::vector<std::string>& patches, std::vector<std::string>& installed,
                      const std::function<void()>& afterEach) {
  for (const auto& patch : patches) {
    // The flag is tested only before each patch, so a patch already begun still completes and the
    // loop stops at the next one.
    if (!agentAlive.load()) return PatchError(1, "Halvo execution was aborted");
    installed.push_back(patch);
    afterEach();
  }
  return PatchError();
}

TEST_F(ParentWatchDogTest, AnEngineStopsAtTheNextPatchOnceTheAgentIsGone) {
  auto agent = HoldAgentMutex();
  test::LogCapture log;
  auto watchdog = parent_mutex_watchdog::MakeParentWatchDog(true);
  watchdog->Start();
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Watchdog Initialized"); }));
  std::vector<std::string> installed;
  // After p1 the agent releases its mutex and the callback waits for the flag to drop, so the
  // check before p2 fails and p2 and p3 are never installed.
  const auto error = InstallAll({"p1", "p2", "p3"}, installed, [&] {
    if (installed.size() == 1) {
      agent.Unlock();
      WaitUntil([] { return !agentAlive.load(); });
    }
  });
  EXPECT_EQ(installed, std::vector<std::string>{"p1"});
  EXPECT_EQ(error, PatchError(1, "Halvo execution was aborted"));
}

}  // namespace
}  // namespace halvo
