#include "platform/boot_marker.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/test_drive.h"

namespace halvo::platform {
namespace {

constexpr const char* kMarker = "KeltoHalvo_firstRunAfterReboot_test";

TEST(BootMarker, FirstClaimOfEachBootWins) {
  test::TestDrive drive;
  EXPECT_EQ(RunDirectory(), drive.RunDir());
  EXPECT_TRUE(ClaimFirstRunAfterBoot(kMarker, "boot-a"));
  EXPECT_FALSE(ClaimFirstRunAfterBoot(kMarker, "boot-a"));
  EXPECT_TRUE(ClaimFirstRunAfterBoot(kMarker, "boot-b"));
  EXPECT_FALSE(ClaimFirstRunAfterBoot(kMarker, "boot-b"));
  EXPECT_FALSE(CurrentBootId().empty());
}

// After a simulated reboot (the marker names an older boot) several processes ask at once.
TEST(BootMarker, ExactlyOneOfRacingProcessesSeesTheFirstRun) {
  test::TestDrive drive;
  {
    std::ofstream marker(drive.RunDir() / kMarker);
    marker << "an-earlier-boot\n";
  }
  constexpr int kProcesses = 6;
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char byte;
      [[maybe_unused]] auto ignored = ::read(start[0], &byte, 1);  // released together
      ::_exit(ClaimFirstRunAfterBoot(kMarker) ? 1 : 0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  int firsts = 0;
  for (const auto pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    firsts += WEXITSTATUS(status);
  }
  EXPECT_EQ(firsts, 1);
  EXPECT_FALSE(ClaimFirstRunAfterBoot(kMarker));
}

}  // namespace
}  // namespace halvo::platform
