/*
 * Tests the session helpers. ForEachSession walks a utmpx file in order and hands each record to a
 * visitor until it returns false. LookupUser finds an account, and BuildUserEnvironment turns it
 * into a login environment. SpawnAsUser starts a program with only that environment, in a new
 * session, and optionally under the account's ids. The child tests write their results to a file
 * that the parent reads once WaitFor reports the exit.
 */
#include "platform/user_session.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/test_drive.h"
#include "support/test_files.h"

namespace halvo::platform {
namespace {

using test::ReadText;

// The record is zero-filled and written as raw struct bytes appended to the file, matching the
// layout of a system utmp file.
void AppendRecord(const std::filesystem::path& file, short type, const char* user, const char* line, int session) {
  struct utmpx entry {};
  entry.ut_type = type;
  std::strncpy(entry.ut_user, user, sizeof entry.ut_user);
  std::strncpy(entry.ut_line, line, sizeof entry.ut_line);
  entry.ut_session = session;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(&entry), sizeof entry);
}

int WaitFor(pid_t pid) {
  int status = 0;
  // Gives -1 when waitpid fails or the child did not exit normally, for example when it was killed
  // by a signal; otherwise gives its exit code.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(UserSession, VisitsRecordsInFileOrderUntilTheVisitorStops) {
  test::TestDrive drive;
  const auto file = drive.Root() / "utmp";
  AppendRecord(file, BOOT_TIME, "reboot", "~", 0);
  AppendRecord(file, USER_PROCESS, "alice", "tty1", 11);
  AppendRecord(file, USER_PROCESS, "bob", "pts/0", 12);
  std::vector<SessionRecord> seen;
  const auto count = ForEachSession(file, [&](const SessionRecord& record) {
    seen.push_back(record);
    // The visitor returns false at alice, so bob is never visited. The count of 2 includes the
    // record that stopped the walk.
    return record.user != "alice";
  });
  ASSERT_EQ(count, 2);
  ASSERT_EQ(seen.size(), 2u);
  // The BOOT_TIME record is not active, while the USER_PROCESS record is.
  EXPECT_FALSE(seen[0].active);
  EXPECT_TRUE(seen[1].active);
  EXPECT_EQ(seen[1].line, "tty1");
  EXPECT_EQ(seen[1].sessionId, 11);
  // A missing file gives no count at all rather than 0.
  EXPECT_FALSE(ForEachSession(drive.Root() / "absent", [](const SessionRecord&) { return true; }).has_value());
}

TEST(UserSession, AccountAndItsLoginEnvironment) {
  EXPECT_FALSE(LookupUser("no-such-user-halvo").has_value());
  const auto root = LookupUser("root");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->uid, 0u);
  const auto environment = BuildUserEnvironment(*root);
  ASSERT_TRUE(environment.has_value());
  // The order is fixed: HOME, USER, LOGNAME, SHELL, PATH. An empty shell is replaced by /bin/sh,
  // and PATH is always kUserDefaultPath.
  EXPECT_EQ(*environment, (std::vector<std::string>{"HOME=" + root->home, "USER=root", "LOGNAME=root",
                                                    "SHELL=" + (root->shell.empty() ? "/bin/sh" : root->shell),
                                                    std::string("PATH=") + kUserDefaultPath}));
  auto homeless = *root;
  homeless.home.clear();
  // Without a home folder, no environment is built.
  EXPECT_FALSE(BuildUserEnvironment(homeless).has_value());
}

TEST(UserSession, ChildGetsANewSessionAndOnlyTheUserEnvironment) {
  test::TestDrive drive;
  // Uses the effective user's own account, or root when that uid has no passwd entry.
  const auto account = LookupUser(::getpwuid(::geteuid()) ? ::getpwuid(::geteuid())->pw_name : "root");
  ASSERT_TRUE(account.has_value());
  const auto out = drive.Root() / "out.txt";
  std::vector<std::string> environment = {"HOME=/home/somebody", "USER=somebody", "PATH=/usr/bin:/bin"};
  // The program name is looked up in the given PATH, not ours.
  const auto pid = SpawnAsUser({"sh", "-c", "env | sort > \"$0\"; cut -d' ' -f6 /proc/$$/stat >> \"$0\"; echo $$ >> \"$0\"",
                                out.string()},
                               *account, environment, false);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(WaitFor(*pid), 0);
  std::istringstream lines(ReadText(out));
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  ASSERT_GE(all.size(), 2u);
  const auto selfPid = all.back();
  const auto session = all[all.size() - 2];
  // Equal values mean the shell leads its own session, which SpawnAsUser had to create.
  EXPECT_EQ(session, selfPid);  // session leader
  EXPECT_NE(std::find(all.begin(), all.end(), "HOME=/home/somebody"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), "USER=somebody"), all.end());
  // A variable from the test's own environment must not leak into the child.
  EXPECT_EQ(std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("HALVO_SYSTEM_DRIVE="); }),
            all.end());
}

TEST(UserSession, MissingProgramReportsTheExecError) {
  const auto account = LookupUser("root");
  ASSERT_TRUE(account.has_value());
  const auto pid = SpawnAsUser({"/no/such/program"}, *account, {"PATH=/bin"}, false);
  ASSERT_FALSE(pid.has_value());
  // The exec error reaches the parent as the result, with no pid to wait for.
  EXPECT_EQ(pid.error(), ENOENT);
  // An empty argument list is refused with EINVAL.
  EXPECT_EQ(SpawnAsUser({}, *account, {}, false).error(), EINVAL);
}

TEST(UserSession, SwitchesToTheUserWhenRunningAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  const auto nobody = LookupUser("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody' on this machine";
  test::TestDrive drive;
  const auto folder = drive.Root() / "shared";
  std::filesystem::create_directories(folder);
  // The folder is opened to all users so that nobody can create id.txt inside it.
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  const auto out = folder / "id.txt";
  const auto environment = BuildUserEnvironment(*nobody);
  ASSERT_TRUE(environment.has_value());
  const auto pid = SpawnAsUser({"/bin/sh", "-c", "echo $(id -u) $(id -g) > \"$0\"", out.string()}, *nobody,
                               *environment, true);
  ASSERT_TRUE(pid.has_value()) << pid.error();
  EXPECT_EQ(WaitFor(*pid), 0);
  // The child's real uid and gid must be the account's, which shows the final `true` switched
  // identities.
  EXPECT_EQ(ReadText(out), std::to_string(nobody->uid) + " " + std::to_string(nobody->gid) + "\n");
}

}  // namespace
}  // namespace halvo::platform
