/*
 * Checks ListProcesses against a proc tree built on disk and against the real one. Each numbered
 * folder becomes an entry, sorted by pid as a number: 3 comes before 20, which comes before 100.
 * The entry's name is the last part of the `exe` link's target, or failing that the first
 * NUL-ended word of `cmdline`. A folder with neither is left out, and so is any folder not named
 * by a number, such as `self`. A missing root gives no list at all.
 */
#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/test_drive.h"

namespace halvo::platform {
namespace {

TEST(ProcessList, NamesComeFromTheExecutableElseTheCommandLine) {
  test::TestDrive drive;
  const auto proc = drive.Root() / "proc";
  auto make = [&](const char* pid, const char* exe, std::string_view cmdline) {
    const auto folder = proc / pid;
    std::filesystem::create_directories(folder);
    if (exe != nullptr) std::filesystem::create_symlink(exe, folder / "exe");
    std::ofstream(folder / "cmdline", std::ios::binary) << cmdline;
  };
  // The `cmdline` here would give "ignored", so the expected name proves the `exe` link wins when
  // both exist.
  make("20", "/opt/Office/OfficeClickToRun.exe", std::string_view("ignored\0", 8));
  make("3", nullptr, std::string_view("/usr/bin/python3\0script.py\0", 27));
  // The " (deleted)" suffix on the link target is dropped, giving the name "old".
  make("100", "/usr/bin/old (deleted)", "");
  make("7", nullptr, "");  // a kernel thread
  std::filesystem::create_directories(proc / "self");
  std::ofstream(proc / "uptime") << "1";
  const auto listed = ListProcesses(proc);
  ASSERT_TRUE(listed.has_value());
  // Four numbered folders exist, but pid 7 has no link and an empty `cmdline`, so only three are
  // listed.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].pid, 3u);
  EXPECT_EQ((*listed)[0].name, "python3");
  EXPECT_EQ((*listed)[1].pid, 20u);
  EXPECT_EQ((*listed)[1].name, "OfficeClickToRun.exe");
  EXPECT_EQ((*listed)[2].name, "old");
  EXPECT_FALSE(ListProcesses(drive.Root() / "none").has_value());
}

TEST(ProcessList, FindsThisProcessInTheRealProc) {
  const auto listed = ListProcesses();
  ASSERT_TRUE(listed.has_value());
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& e) { return e.pid == self; });
  ASSERT_NE(it, listed->end());
  // The real `exe` link of this process ends in the test binary's file name.
  EXPECT_EQ(it->name, "halvo_unit_tests");
}

}  // namespace
}  // namespace halvo::platform
