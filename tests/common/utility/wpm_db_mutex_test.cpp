/*
 * Tests WpmDbMutex, a guard that holds a named platform lock for its lifetime, against a second
 * handle on the same lock. SetUp points the lock directory variable at a fresh temp folder, so the
 * lock file lands there and tests do not share it.
 */
#include "common/utility/wpm_db_mutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/named_lock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace halvo::wpm_db_mutex {
namespace {

class WpmDbMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(platform::kLockDirVariable, folder_.Path().c_str(), 1); }
  test::TempFolder folder_;
};

TEST_F(WpmDbMutexTest, HeldWhileTheGuardLives) {
  // The "Global\" prefix is not part of the file name; the lock file is named from the rest.
  auto other = platform::NamedLock::Create("Global\\keltormm_patching");
  ASSERT_TRUE(other);
  {
    WpmDbMutex guard;
    EXPECT_TRUE(std::filesystem::exists(folder_.Path() / "keltormm_patching.lock"));
    EXPECT_FALSE(other->TryLock());
  }
  EXPECT_TRUE(other->TryLock());
}

TEST_F(WpmDbMutexTest, WaitsForAnotherHolder) {
  auto other = platform::NamedLock::Create("Global\\keltormm_patching");
  ASSERT_TRUE(other && other->TryLock());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other->Unlock();
  });
  // The guard waits while another holder keeps the lock and succeeds once that holder releases it
  // after 200 ms.
  EXPECT_NO_THROW(WpmDbMutex guard);
  releaser.join();
}

// When the lock stays held, the wait is bounded: the constructor throws instead of returning.
TEST_F(WpmDbMutexTest, FailsWhenHeldElsewhereForTheWholeWait) {
  auto other = platform::NamedLock::Create("Global\\keltormm_patching");
  ASSERT_TRUE(other && other->TryLock());
  try {
    WpmDbMutex guard;
    FAIL() << "the mutex was taken twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to lock WPM DB mutex");
  }
}

TEST_F(WpmDbMutexTest, FailsWhenTheMutexCannotBeMade) {
  ::setenv(platform::kLockDirVariable, (folder_.Path() / "file" / "sub").c_str(), 1);
  test::WriteText(folder_.Path() / "file", "not a folder");
  try {
    WpmDbMutex guard;
    FAIL() << "no mutex can exist here";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed create WPM DB mutex. GetLastError: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace halvo::wpm_db_mutex
