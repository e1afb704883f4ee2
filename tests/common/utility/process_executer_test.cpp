#include "common/utility/process_executer.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/monitoring/distress_monitor.h"
#include "common/utility/string_utils.h"
#include "support/log_capture.h"
#include "support/test_drive.h"
#include "support/test_files.h"
#include "support/url_masking_rules.h"

namespace halvo {
namespace {

using process_executer::BuildCommandLine;
using process_executer::ExecuteAndCapture;
using test::ReadText;

// Short enough for a test, long enough for any child that is not meant to time out.
constexpr int kTestTimeoutMs = 60'000;
constexpr int kShortTimeoutMs = 300;

std::string Numbers(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
  return text;
}

// A process that is gone or a zombie (killed, waiting for init to reap it).
bool IsDead(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessExecuterCommandLine, QuotesOnlyBlanksAndQuotes) {
  struct Row {
    std::vector<std::wstring> arguments;
    std::wstring expected;
  } rows[] = {
      {{}, L""},
      {{L"C:\\Program Files\\setup.exe", L"/S", L""}, L"\"C:\\Program Files\\setup.exe\" /S \"\""},
      {{L"x", L"say \"hi\""}, L"x \"say \"\"hi\"\"\""},
      {{L"x", L"a\"b"}, L"x \"a\"\"b\""},
      {{L"x", L"\t"}, L"x \t"},
      {{L"x", L"C:\\dir\\"}, L"x C:\\dir\\"},
  };
  for (const auto& row : rows) EXPECT_EQ(BuildCommandLine(row.arguments), row.expected);
}

TEST(ProcessExecuterCommandLine, MasksCredentialsOfAnyScheme) {
  struct Row {
    std::wstring line;
    std::wstring expected;
  } rows[] = {
      {L"tool --proxy http://user:pw@proxy.local:8080 x", L"tool --proxy http://***:***@proxy.local:8080 x"},
      {L"HTTPS://u:p@host", L"HTTPS://***:***@host"},
      {L"get ftp://user:secret@files.example.com/a", L"get ftp://***:***@files.example.com/a"},
      {L"mount smb://dom;user:pw@server/share", L"mount smb://***:***@server/share"},
      {L"plain https://host/path and user@host", L"plain https://host/path and user@host"},
      {L"tool --proxy http://user:pw@[::1]:8080 x", L"tool --proxy http://***:***@[::1]:8080 x"},
      {L"tool --proxy \"http://us er:pw@h:1\" x", L"tool --proxy \"http://***:***@h:1\" x"},
      {L"tool --src //user:pw@cdn/a.exe", L"tool --src //***:***@cdn/a.exe"},
  };
  for (const auto& row : rows) EXPECT_EQ(process_executer::MaskCommandLineCredentials(row.line), row.expected);
}

// The masking of command lines is the one rule of the log lines: it agrees with those rules
// written as regular expressions.
TEST(ProcessExecuterCommandLine, MaskingAgreesWithTheRegularExpressionsOnShortLines) {
  const std::wstring_view pieces[] = {L"s", L"F1+", L"://", L"u:", L"@", L"h.x", L"-", L"9", L" ", L"\t", L"/", L"[", L"%40"};
  std::vector<std::wstring> lines = {L""};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<std::wstring> next;
    for (const auto& line : lines)
      for (auto piece : pieces) next.push_back(line + std::wstring(piece));
    for (const auto& line : next) {
      ASSERT_EQ(process_executer::MaskCommandLineCredentials(line), test::MaskByRegularExpressions(line))
          << string_utils::WideToUtf8(line);
    }
    lines = std::move(next);
  }
}

// Installer switches and tool requests can be megabytes long; a line of any length is masked
// without running out of stack.
TEST(ProcessExecuterCommandLine, MasksLongArguments) {
  constexpr std::size_t kLong = 1'000'000;
  const std::wstring longRun(kLong, L'a');
  struct Row {
    std::vector<std::wstring> arguments;
    std::wstring expected;
  } rows[] = {
      {{L"tool", L"--proxy=https://user:pw@proxy:8080/" + longRun}, L"tool --proxy=https://***:***@proxy:8080/" + longRun},
      {{L"tool", longRun + L"ftp://u:p@h"}, L"tool " + longRun + L"ftp://***:***@h"},
      {{L"tool", L"x://" + longRun + L"@@", L"s://u@h"}, L"tool x://***:***@ s://***:***@h"},
      {{L"tool", std::wstring(kLong / 2, L'@') + std::wstring(kLong / 2, L':')},
       L"tool " + std::wstring(kLong / 2, L'@') + std::wstring(kLong / 2, L':')},
  };
  for (const auto& row : rows) {
    const auto masked = process_executer::MaskCommandLineCredentials(BuildCommandLine(row.arguments));
    EXPECT_TRUE(masked == row.expected) << string_utils::WideToUtf8(masked.substr(0, 80));
  }
}

TEST(ProcessExecuterRun, BothStreamsComeBackWholeAndInOrder) {
  // Several MiB on each stream at the same time: neither pipe may fill up and block the child.
  bool timedOut = true;
  std::string out = "old", err = "old";
  const int code = ExecuteAndCapture({L"sh", L"-c", L"seq 1 700000 >&2 & seq 1 700000; wait; exit 3"}, kTestTimeoutMs,
                                     timedOut, out, err);
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(timedOut);
  const auto expected = Numbers(700000);
  ASSERT_GT(expected.size(), 4u << 20);
  EXPECT_TRUE(out == expected) << out.size();
  EXPECT_TRUE(err == expected) << err.size();
}

TEST(ProcessExecuterRun, OutputBeyondTheCapIsReadToTheEndAndDropped) {
  // The child prints past the cap and then exits: it is never left waiting on a full pipe.
  const auto cap = process_executer::kMaxCapturedOutputBytes;
  const auto script = L"head -c " + std::to_wstring(cap + (1u << 20)) + L" /dev/zero; echo end >&2; exit 5";
  bool timedOut = true;
  std::string out, err;
  test::LogCapture log;
  EXPECT_EQ(ExecuteAndCapture({L"sh", L"-c", script}, kTestTimeoutMs, timedOut, out, err), 5);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(out.size(), cap);
  EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(err, "end\n");
  EXPECT_EQ(log.Count(fmt::format("The output of a child process is longer than {} bytes; the rest is read and dropped",
                                  cap)),
            1)
      << log.Text().substr(0, 2000);
}

TEST(ProcessExecuterRun, OutputStillBufferedAtExitArrives) {
  // awk buffers its output and writes it while it exits.
  bool timedOut = false;
  std::string out, err;
  const int code = ExecuteAndCapture(
      {L"awk", L"BEGIN { for (i = 0; i < 20000; i++) printf \"line %d\\n\", i; exit 7 }"}, kTestTimeoutMs, timedOut,
      out, err);
  EXPECT_EQ(code, 7);
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_TRUE(out == expected) << out.size();
  EXPECT_EQ(err, "");
}

TEST(ProcessExecuterRun, ExitCodesBytesAndStandardInput) {
  struct Row {
    std::wstring script;
    int code;
    std::string out;
  } rows[] = {
      {L"exit 0", 0, ""},
      {L"exit 255", 255, ""},
      {L"kill -9 $$", -1, ""},
      {L"printf '\\377\\376\\000x'", 0, std::string("\xff\xfe\0x", 4)},
      {L"cat; echo done", 0, "done\n"},  // standard input is at end of file at once
  };
  for (const auto& row : rows) {
    bool timedOut = false;
    std::string out, err;
    EXPECT_EQ(ExecuteAndCapture({L"sh", L"-c", row.script}, kTestTimeoutMs, timedOut, out, err), row.code);
    EXPECT_EQ(out, row.out);
  }
}

TEST(ProcessExecuterRun, ProgramThatCannotStartLeavesOutputsAlone) {
  test::LogCapture log;
  auto executer = process_executer::MakeProcessExecuter();
  std::string out = "keep-out", err = "keep-err";
  EXPECT_EQ(executer->Execute({L"/no/such/program", L"a b"}, out, err), -1);
  EXPECT_EQ(out, "keep-out");
  EXPECT_EQ(err, "keep-err");
  EXPECT_TRUE(log.Contains("Failed to create process: /no/such/program \"a b\" Error: 0x2"));
  EXPECT_EQ(executer->Execute({}, out, err), -1);
  EXPECT_TRUE(log.Contains("Failed to create process:  Error: 0x16"));
  EXPECT_FALSE(executer->HasTimedOut());
}

TEST(ProcessExecuterRun, TimeOutKillsTheProcessGroup) {
  test::TestDrive drive;
  test::LogCapture log;
  const auto pidFile = drive.Root() / "grandchild.pid";
  bool timedOut = false;
  std::string out, err;
  const int code = ExecuteAndCapture(
      {L"sh", L"-c", L"sleep 60 & echo $! > \"$0\"; echo started; wait", std::filesystem::path(pidFile).wstring()},
      kShortTimeoutMs, timedOut, out, err);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(out, "started\n");
  EXPECT_TRUE(log.Contains("Timeout process: Forcing close"));
  EXPECT_TRUE(log.Contains("Sucessfully terminated on timeout process"));
  EXPECT_TRUE(log.Contains("]: 4294967295"));
  const auto grandchild = static_cast<pid_t>(std::stol(ReadText(pidFile)));
  EXPECT_TRUE(IsDead(grandchild));

  // The next run that ends in time clears the flag.
  EXPECT_EQ(ExecuteAndCapture({L"true"}, kTestTimeoutMs, timedOut, out, err), 0);
  EXPECT_FALSE(timedOut);
}

TEST(ProcessExecuterRun, DescendantHoldingThePipeDoesNotHoldTheCaller) {
  test::TestDrive drive;
  const auto pidFile = drive.Root() / "late.pid";
  bool timedOut = false;
  std::string out, err;
  const int code = ExecuteAndCapture({L"sh", L"-c", L"(sleep 30; echo late) & echo $! > \"$0\"; echo early",
                                      std::filesystem::path(pidFile).wstring()},
                                     kTestTimeoutMs, timedOut, out, err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "early\n");
  ::kill(static_cast<pid_t>(std::stol(ReadText(pidFile))), SIGKILL);
}

TEST(ProcessExecuterRun, ExecuteLogsTheMaskedCommandLine) {
  test::LogCapture log;
  auto executer = process_executer::MakeProcessExecuter();
  EXPECT_EQ(executer->Execute({L"sh", L"-c", L"seq 1 200000 >/dev/stderr; exit 4", L"ftp://me:secret@host"}), 4);
  EXPECT_TRUE(log.Contains("Completed command[sh -c \"seq 1 200000 >/dev/stderr; exit 4\" ftp://***:***@host]: 4"));
  EXPECT_FALSE(log.Contains("secret"));
}

TEST(ProcessExecuterPowerShell, RunsTheScriptWithItsArguments) {
  test::TestDrive drive;
  test::LogCapture log;
  // The PowerShell stand-in: runs the script after -file with /bin/sh.
  const auto powershell = drive.WriteFile("Windows/System32/WindowsPowerShell/v1.0/powershell.exe",
                                          "#!/bin/sh\n"
                                          "while [ \"$1\" != \"-file\" ]; do echo \"switch:$1\"; shift; done\n"
                                          "shift; script=\"$1\"; shift; exec /bin/sh \"$script\" \"$@\"\n",
                                          true);
  const auto script = drive.WriteFile("scripts dir/detect.ps1", "echo \"args:$1,$2\"; echo oops >&2; exit 9\n");
  auto executer = process_executer::MakeProcessExecuter();
  std::string out, err;
  const int code = executer->RunPowerShellScript(powershell.wstring(), script.wstring(), {L"-detect", L"x"}, out, err);
  EXPECT_EQ(code, 9);
  EXPECT_EQ(out, "switch:-ExecutionPolicy\nswitch:Bypass\nswitch:-NonInteractive\nargs:-detect,x\n");
  EXPECT_EQ(err, "oops\n");
  EXPECT_TRUE(log.Contains("Completed command[" + powershell.string() +
                           " -ExecutionPolicy Bypass -NonInteractive -file \"" + script.string() + "\" -detect x]: 9"));

  test::LogCapture quiet;
  out = "keep";
  EXPECT_EQ(executer->RunPowerShellScript(powershell.wstring(), L"", {}, out, err), -1);
  EXPECT_EQ(executer->RunPowerShellScript(L"", script.wstring(), {}, out, err), -1);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(quiet.Text(), "");
}

TEST(ProcessExecuterStart, HandlesOfTheServiceAccount) {
  test::LogCapture log;
  auto executer = process_executer::MakeProcessExecuter();
  EXPECT_EQ(executer->Start({L"true"}, 2).error(), StartError::UnsupportedRunAs);
  EXPECT_TRUE(log.Contains("Unsupported run_as 2!"));
  EXPECT_EQ(executer->Start({L"/no/such/program"}, RunAs::System).error(), StartError::CreateProcessFailed);
  EXPECT_TRUE(log.Contains("CreateProcessW failed for /no/such/program with error 0x2"));

  auto ended = executer->Start({L"sh", L"-c", L"exit 5"}, RunAs::System);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE((*ended)->Wait(0xFFFFFFFFu));
  EXPECT_EQ((*ended)->GetExitCode(), 5u);

  auto running = executer->Start({L"sleep", L"60"}, RunAs::System);
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE((*running)->Wait(0));
  EXPECT_EQ((*running)->GetExitCode(), kStillActive);
  const auto pid = dynamic_cast<ProcessHandlePosix&>(**running).Pid();
  ::kill(pid, SIGKILL);
  EXPECT_TRUE((*running)->Wait(0x1'FFFFFFFEull));  // only the low 32 bits count: no limit but not forever
  EXPECT_EQ((*running)->GetExitCode(), 0xFFFFFFFFu);

  // Dropping the handle leaves the process running.
  auto kept = executer->Start({L"sleep", L"60"}, RunAs::System);
  ASSERT_TRUE(kept.has_value());
  const auto keptPid = dynamic_cast<ProcessHandlePosix&>(**kept).Pid();
  kept->reset();
  EXPECT_EQ(::kill(keptPid, 0), 0);
  ::kill(keptPid, SIGKILL);
  ::waitpid(keptPid, nullptr, 0);

  ProcessHandle plain;
  EXPECT_EQ(plain.GetExitCode(), 0u);
  EXPECT_TRUE(plain.Wait(0));
}

// True once /proc no longer lists the pid at all: reaped, not merely ended.
bool IsReaped(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ProcessExecuterStart, ADroppedHandleLeavesNoZombie) {
  struct Row {
    const wchar_t* script;
    bool waitForTheEndFirst;
    const char* why;
  } rows[] = {
      {L"exit 3", true, "ended before the handle was dropped"},
      {L"sleep 0.3", false, "still running when the handle was dropped"},
      {L"sleep 0.3", false, "a second one, served by the same reaper"},
  };
  auto executer = process_executer::MakeProcessExecuter();
  std::vector<pid_t> pids;
  for (const auto& row : rows) {
    auto started = executer->Start({L"sh", L"-c", row.script}, RunAs::System);
    ASSERT_TRUE(started.has_value()) << row.why;
    const auto pid = dynamic_cast<ProcessHandlePosix&>(**started).Pid();
    if (row.waitForTheEndFirst) {
      EXPECT_TRUE(IsDead(pid)) << row.why;
    }
    started->reset();
    pids.push_back(pid);
  }
  for (std::size_t i = 0; i < pids.size(); ++i) EXPECT_TRUE(IsReaped(pids[i])) << rows[i].why;
}

void AppendSession(const std::filesystem::path& file, const char* user) {
  struct utmpx entry {};
  entry.ut_type = USER_PROCESS;
  std::strncpy(entry.ut_user, user, sizeof entry.ut_user);
  std::strncpy(entry.ut_line, "tty1", sizeof entry.ut_line);
  std::ofstream(file, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(&entry), sizeof entry);
}

TEST(ProcessExecuterStart, NoSessionMeansNoStartAsUser) {
  test::TestDrive drive;
  test::LogCapture log;
  const auto utmp = drive.Root() / "utmp";
  std::ofstream(utmp, std::ios::binary).flush();
  auto executer = process_executer::MakeProcessExecuter({utmp.string(), false});
  EXPECT_EQ(executer->Start({L"true"}, RunAs::User).error(), StartError::NoActiveUserSession);
  EXPECT_TRUE(log.Contains("No user session active detected, process will not run"));
  // A session whose user does not resolve does not count either.
  AppendSession(utmp, "no-such-user-halvo");
  EXPECT_EQ(executer->Start({L"true"}, RunAs::User).error(), StartError::NoActiveUserSession);
}

TEST(ProcessExecuterStart, StartsInTheFirstSessionWhoseUserResolves) {
  test::TestDrive drive;
  const auto utmp = drive.Root() / "utmp";
  AppendSession(utmp, "no-such-user-halvo");
  AppendSession(utmp, "nobody");
  AppendSession(utmp, "root");
  const auto out = drive.Root() / "env.txt";
  // Without the credential switch (no root needed), the child still gets the user's environment.
  auto executer = process_executer::MakeProcessExecuter({utmp.string(), false});
  auto handle = executer->Start({L"sh", L"-c", L"echo \"$USER $LOGNAME\" > \"$0\"", out.wstring()}, RunAs::User);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE((*handle)->Wait(0xFFFFFFFFu));
  EXPECT_EQ((*handle)->GetExitCode(), 0u);
  EXPECT_EQ(ReadText(out), "nobody nobody\n");
}

TEST(ProcessExecuterStart, RunsAsTheLoggedOnUserWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' on this machine";
  test::TestDrive drive;
  const auto utmp = drive.Root() / "utmp";
  AppendSession(utmp, "nobody");
  const auto shared = drive.Root() / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const auto out = shared / "id.txt";
  const auto uid = nobody->pw_uid;
  auto executer = process_executer::MakeProcessExecuter({utmp.string(), true});
  auto handle = executer->Start({L"sh", L"-c", L"id -u > \"$0\"", out.wstring()}, RunAs::User);
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE((*handle)->Wait(0xFFFFFFFFu));
  EXPECT_EQ(ReadText(out), std::to_string(uid) + "\n");
}

TEST(ProcessExecuterList, ListsLowerCaseNamesWithPids) {
  test::TestDrive drive;
  const auto program = drive.Root() / "OfficeClickToRun.exe";
  std::filesystem::copy_file("/bin/sleep", program);
  auto executer = process_executer::MakeProcessExecuter();
  auto handle = executer->Start({program.wstring(), L"60"}, RunAs::System);
  ASSERT_TRUE(handle.has_value());
  const auto pid = static_cast<std::uint32_t>(dynamic_cast<ProcessHandlePosix&>(**handle).Pid());
  const auto processes = executer->ListProcesses();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  (*handle)->Wait(0xFFFFFFFFu);
  const auto it = std::find_if(processes.begin(), processes.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  ASSERT_NE(it, processes.end());
  EXPECT_EQ(it->name, "officeclicktorun.exe");
  EXPECT_EQ(process_executer::LowerAscii("\xc3\x89T\xc3\xa9.EXE"), "\xc3\x89t\xc3\xa9.exe");
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

TEST(ProcessExecuterRun, FailedTerminationIsSignalledAndNeverReadsAsSuccess) {
  // A child that is no process group leader: the group kill finds nothing to kill.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  test::LogCapture log;
  bool timedOut = false;
  const int code = process_executer::WaitForProcessWithTimeout(child, 50, timedOut);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(timedOut);
  EXPECT_EQ(code, ESRCH);
  EXPECT_TRUE(log.Contains("Failed to terminate process with code: [3], Wait result: [258] "));
  const auto& errors = DistressMonitor::Instance().List(kDistressError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, "HALVO_PROCESS_TERMINATE_ERROR");
  EXPECT_EQ(errors[0].message, "ERROR: Timeout couldn't terminate the process");
}

}  // namespace
}  // namespace halvo

namespace halvo {
namespace {

TEST(ProcessExecuterRun, ChildStartsWithDefaultSignals) {
  // Our own blocked and ignored signals are not handed down.
  ::signal(SIGPIPE, SIG_IGN);
  const auto savedFileSize = ::signal(SIGXFSZ, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
  bool timedOut = false;
  std::string out, err;
  const int code = ExecuteAndCapture({L"cat", L"/proc/self/status"}, kTestTimeoutMs, timedOut, out, err);
  ::signal(SIGXFSZ, savedFileSize);
  ASSERT_EQ(code, 0);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  const auto ignored = out.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos);
  const auto mask = std::stoull(out.substr(ignored + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(mask & (1ull << (SIGXFSZ - 1)), 0u);
}

}  // namespace
}  // namespace halvo
