#include "platform/named_lock.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/temp_folder.h"

namespace halvo::platform {
namespace {

class NamedLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(kLockDirVariable, (folder_.Path() / "locks").c_str(), 1); }
  test::TempFolder folder_;
};

TEST_F(NamedLockTest, NamesMapToLockFilesInsideTheLockFolder) {
  const auto dir = folder_.Path() / "locks";
  struct Row {
    std::string_view name;
    std::string file;
  } rows[] = {
      {"Global\\keltormm_patching", "keltormm_patching.lock"},
      {"Local\\x", "x.lock"},
      {"plain", "plain.lock"},
      {"Global\\..\\..\\etc/passwd", ".._.._etc_passwd.lock"},
      {"..", "_...lock"},
  };
  for (const auto& row : rows) EXPECT_EQ(LockFilePath(row.name), dir / row.file) << row.name;
  EXPECT_EQ(LockFilePath(std::wstring_view(L"Global\\kelto_agent_unique_mx")), dir / "kelto_agent_unique_mx.lock");
}

TEST_F(NamedLockTest, OpenSeesOnlyObjectsThatWereCreated) {
  EXPECT_FALSE(NamedLock::Exists("Global\\thing"));
  auto missing = NamedLock::Open("Global\\thing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);

  auto created = NamedLock::Create("Global\\thing");
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(NamedLock::Exists("Global\\thing"));
  EXPECT_TRUE(NamedLock::Open(L"Global\\thing"));
  EXPECT_TRUE(NamedLock::Create("Global\\thing")) << "creating an existing object opens it";
}

TEST_F(NamedLockTest, HandlesExcludeEachOtherUntilReleased) {
  auto first = NamedLock::Create("m");
  auto second = NamedLock::Create("m");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->TryLock());
  EXPECT_FALSE(second->TryLock());
  EXPECT_EQ(second->LockFor(std::chrono::milliseconds(120)), LockWait::TimedOut);
  EXPECT_EQ(second->Unlock(), EPERM) << "a handle that does not hold the lock cannot release it";
  EXPECT_EQ(first->Unlock(), 0);
  EXPECT_TRUE(second->TryLock());
  EXPECT_TRUE(second->IsHeld());

  // Dropping the holding handle releases the lock.
  { NamedLock moved = std::move(*second); }
  EXPECT_TRUE(first->TryLock());
}

TEST_F(NamedLockTest, TimedWaitTakesTheLockOnceItIsReleased) {
  auto holder = NamedLock::Create("m");
  auto waiter = NamedLock::Create("m");
  ASSERT_TRUE(holder && waiter && holder->TryLock());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    holder->Unlock();
  });
  EXPECT_EQ(waiter->LockFor(std::chrono::seconds(10)), LockWait::Acquired);
  releaser.join();
  // The handle holds it as one that took it at once does: it gives it back, and no other takes it.
  EXPECT_TRUE(waiter->IsHeld());
  EXPECT_FALSE(holder->TryLock());
  EXPECT_EQ(waiter->Unlock(), 0);
  EXPECT_TRUE(holder->TryLock());
}

TEST_F(NamedLockTest, TimedWaitEndsWhenCancelled) {
  auto holder = NamedLock::Create("m");
  auto waiter = NamedLock::Create("m");
  ASSERT_TRUE(holder && waiter && holder->TryLock());
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  std::uint64_t one = 1;
  ASSERT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(waiter->LockFor(std::chrono::seconds(30), cancel), LockWait::Cancelled);
  ::close(cancel);
}

TEST_F(NamedLockTest, AnOwnerThatDiedReleasesTheLock) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = NamedLock::Create("m");
    const char ok = (lock && lock->TryLock()) ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  auto waiter = NamedLock::Open("m");
  ASSERT_TRUE(waiter);
  EXPECT_FALSE(waiter->TryLock());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(waiter->LockFor(std::chrono::seconds(10)), LockWait::Acquired);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace halvo::platform
