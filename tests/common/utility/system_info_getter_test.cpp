/*
 * Tests SystemInfoGetter against a scripted fake process executer, a test drive under whose root
 * the Windows folders are expected, and environment variables set for one block at a time.
 * FixedBitness pins Is64BitOs so that paths and folders that depend on bitness can be checked for
 * both answers, while ScopedVariable puts the environment back after each block so tests do not
 * leak settings. The PowerShell version query is checked both for the exact command line it sends
 * and for how it parses or logs the reply. First-run detection is checked within one object,
 * across objects, and across two forked processes racing on the marker file in the run directory.
 */
#include "common/utility/system_info_getter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "fakes/fake_process_executer.h"
#include "platform/system_facts.h"
#include "support/log_capture.h"
#include "support/test_drive.h"

namespace halvo {
namespace {

using system_info_getter::ConnectionCostName;

// Overrides only Is64BitOs, so every other query of the base class runs on the answer given here;
// the tests below expect GetPowerShellPath, Is32BitOs, IsRunningUnderWow64 and the Program Files
// folders to follow it.
class FixedBitness : public SystemInfoGetter {
 public:
  FixedBitness(std::shared_ptr<IProcessExecuter> executer, bool is64) : SystemInfoGetter(std::move(executer)), is64_(is64) {}
  bool Is64BitOs() override { return is64_; }

 private:
  bool is64_;
};

// Sets or clears an environment variable for one test scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is saved before any change so the destructor can restore it; a variable that
    // was unset at construction is unset again afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, which lets a test reach the defaults used when it is
    // absent.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Keeps the caller's pointer rather than a copy, so the name must outlive the object; the tests
  // pass string literals.
  const char* name_;
  // Empty when the variable was unset at construction, which tells the destructor to unset it.
  std::optional<std::string> old_;
};

// Each row scripts one reply (exit code, stdout and the stderr text "boom") and checks the parsed
// version or the logged message.
TEST(SystemInfoGetter, PowerShellVersionQueryAndParsing) {
  // Surrounding whitespace and CR/LF are trimmed before parsing, so "5.1\r\n" gives 5.1 and " 7.4
  // " gives 7.4, while a missing minor, a third part or an inner space fails; the log shows the
  // trimmed text, so "\n" logs as ''.
  struct Row {
    int exitCode;
    std::string output;
    std::optional<PowerShellVersion> expected;
    std::string logged;
  } rows[] = {
      {0, "5.1\r\n", PowerShellVersion{5, 1}, ""},
      {0, " 7.4 ", PowerShellVersion{7, 4}, ""},
      {0, "7\n", std::nullopt, "Failed to parse PowerShell version from: '7'"},
      {0, "5.1.2", std::nullopt, "Failed to parse PowerShell version from: '5.1.2'"},
      {0, "5 .1", std::nullopt, "Failed to parse PowerShell version from: '5 .1'"},
      {0, "\n", std::nullopt, "Failed to parse PowerShell version from: ''"},
      {1, "5.1", std::nullopt, "PowerShell version query failed. Exit code: 1, stderr: boom"},
      {-1, "", std::nullopt, "PowerShell version query failed. Exit code: -1, stderr: boom"},
  };
  for (const auto& row : rows) {
    auto executer = std::make_shared<test::FakeProcessExecuter>();
    // The fake is made fresh for each row, so exactly one reply is queued per query.
    executer->AddAnswer({row.exitCode, row.output, "boom"});
    FixedBitness info(executer, false);
    test::LogCapture log;
    EXPECT_EQ(info.GetPowerShellVersion(), row.expected) << row.output;
    // An empty expected message only skips the check; the log is not required to be silent.
    if (!row.logged.empty()) {
      EXPECT_TRUE(log.Contains(row.logged)) << row.logged;
    }
    // The query runs exactly once even when it fails, and it builds the "Major.Minor" text itself,
    // which is the only form the parser accepts.
    ASSERT_EQ(executer->calls.size(), 1u);
    EXPECT_EQ(executer->calls[0],
              (std::vector<std::wstring>{info.GetPowerShellPath(), L"-NonInteractive", L"-NoProfile", L"-Command",
                                         L"$PSVersionTable.PSVersion.Major.ToString() + '.' + "
                                         L"$PSVersionTable.PSVersion.Minor.ToString()"}));
  }
}

// The 64-bit getter is expected to go through Sysnative, the alias a 32-bit process on 64-bit
// Windows uses to reach the real System32, and the 32-bit one through System32 directly.
TEST(SystemInfoGetter, PowerShellPathFollowsTheBitness) {
  test::TestDrive drive;
  auto executer = std::make_shared<test::FakeProcessExecuter>();
  FixedBitness on64(executer, true);
  FixedBitness on32(executer, false);
  EXPECT_EQ(std::filesystem::path(on64.GetPowerShellPath()),
            drive.Root() / "Windows/Sysnative/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(std::filesystem::path(on32.GetPowerShellPath()),
            drive.Root() / "Windows/System32/WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_TRUE(on64.IsRunningUnderWow64());
  EXPECT_FALSE(on64.Is32BitOs());
  EXPECT_TRUE(on32.Is32BitOs());
}

// The real executer and a PowerShell stand-in at the path system information gives.
TEST(SystemInfoGetter, PowerShellStandInAnswersTheVersionAndRunsScripts) {
  // Any command line that mentions PSVersionTable gets 5.1; otherwise the script drops arguments
  // up to and including "-file" and hands the rest to /bin/sh, so the script path and its
  // arguments reach sh.
  test::TestDrive drive;
  const char* standIn =
      "#!/bin/sh\n"
      "case \"$*\" in *PSVersionTable*) echo 5.1; exit 0;; esac\n"
      "while [ \"$1\" != \"-file\" ]; do shift; done; shift; exec /bin/sh \"$@\"\n";
  // Both bitness folders get the script because the real getter picks one from the actual OS.
  drive.WriteFile("Windows/System32/WindowsPowerShell/v1.0/powershell.exe", standIn, true);
  drive.WriteFile("Windows/Sysnative/WindowsPowerShell/v1.0/powershell.exe", standIn, true);
  // The script echoes its first argument, so "app" passed below comes back as "detected app".
  const auto script = drive.WriteFile("catalog/detect.ps1", "echo \"detected $1\"\n");
  // Unlike the other tests, a real executer starts a real process here.
  std::shared_ptr<IProcessExecuter> executer = process_executer::MakeProcessExecuter();
  auto info = system_info_getter::MakeSystemInfoGetter(executer);
  EXPECT_EQ(info->GetPowerShellVersion(), (PowerShellVersion{5, 1}));
  std::string out, err;
  // Exit code 0 and the echoed line show that RunPowerShellScript passes "-file", then the script,
  // then its arguments.
  EXPECT_EQ(executer->RunPowerShellScript(info->GetPowerShellPath(), script.wstring(), {L"app"}, out, err), 0);
  EXPECT_EQ(out, "detected app\n");
}

// GetOsArchitecture is cached for the whole process, not per object: after a reset the first
// getter to ask decides, so the 32-bit getter still gets 2 once the 64-bit one has filled the
// cache, and only a new reset lets it answer 1.
TEST(SystemInfoGetter, ArchitectureIsFixedForTheProcess) {
  // Reset first, since an earlier test in the same process may already have filled the cache.
  system_info_getter::testing::ResetOsArchitecture();
  auto executer = std::make_shared<test::FakeProcessExecuter>();
  FixedBitness on64(executer, true);
  FixedBitness on32(executer, false);
  EXPECT_EQ(on64.GetOsArchitecture(), 2);
  EXPECT_EQ(on32.GetOsArchitecture(), 2);
  system_info_getter::testing::ResetOsArchitecture();
  EXPECT_EQ(on32.GetOsArchitecture(), 1);
  // Reset again so later tests do not inherit the 32-bit answer left here.
  system_info_getter::testing::ResetOsArchitecture();
  SystemInfoGetter real(executer);
  // Without the override, Is64BitOs is expected to match the platform's own answer.
  EXPECT_EQ(real.Is64BitOs(), platform::Is64BitOperatingSystem());
}

// The first object to ask after a boot claims it through the marker file in the run directory; a
// later object finds the boot claimed and gets false.
TEST(SystemInfoGetter, FirstRunIsKeptPerObjectAndClaimedOncePerBoot) {
  test::TestDrive drive;
  auto executer = std::make_shared<test::FakeProcessExecuter>();
  SystemInfoGetter first(executer);
  EXPECT_TRUE(first.IsFirstRunAfterReboot());
  // A second call on the same object still gives true, so the answer is held per object rather
  // than read again.
  EXPECT_TRUE(first.IsFirstRunAfterReboot());
  SystemInfoGetter later(executer);
  EXPECT_FALSE(later.IsFirstRunAfterReboot());
  EXPECT_TRUE(std::filesystem::exists(drive.RunDir() / std::string(system_info_getter::kFirstRunAtomName)));
}

// Two forked children block on a pipe so both try to claim the boot at about the same time; each
// exits 1 if it saw the first run, and the exit codes must sum to exactly 1.
TEST(SystemInfoGetter, ExactlyOneOfTwoRacingProcessesSeesTheFirstRunAfterAReboot) {
  test::TestDrive drive;
  // The marker of an earlier boot: this boot has not been claimed yet.
  std::ofstream(drive.RunDir() / std::string(system_info_getter::kFirstRunAtomName)) << "an-earlier-boot-id\n";
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  pid_t children[2];
  for (auto& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char byte;
      // Only the return matters, as the start signal; no byte is ever written.
      [[maybe_unused]] auto ignored = ::read(start[0], &byte, 1);
      SystemInfoGetter info(std::make_shared<test::FakeProcessExecuter>());
      ::_exit(info.IsFirstRunAfterReboot() ? 1 : 0);
    }
  }
  ::close(start[0]);
  ::close(start[1]);
  int firsts = 0;
  for (const auto child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A crash or signal leaves no exit code to count, so it fails the test instead.
    ASSERT_TRUE(WIFEXITED(status));
    firsts += WEXITSTATUS(status);
  }
  EXPECT_EQ(firsts, 1);
}

// With TMP, PROGRAMFILES and ProgramW6432 removed, the getter is expected to fall back to Windows
// defaults under the drive root: Program Files (x86) for the 64-bit getter's
// GetProgramFilesFolder, plain Program Files for the 32-bit one and for the 64-bit folder.
TEST(SystemInfoGetter, FoldersFromTheEnvironmentOrTheirWindowsDefaults) {
  test::TestDrive drive;
  auto executer = std::make_shared<test::FakeProcessExecuter>();
  FixedBitness on64(executer, true);
  FixedBitness on32(executer, false);
  {
    ScopedVariable tmp("TMP", nullptr);
    ScopedVariable pf("PROGRAMFILES", nullptr);
    ScopedVariable pf64("ProgramW6432", nullptr);
    EXPECT_EQ(on64.GetTempFolder(), drive.Root() / "Windows/Temp");
    EXPECT_EQ(on64.GetProgramFilesFolder(), drive.Root() / "Program Files (x86)");
    EXPECT_EQ(on32.GetProgramFilesFolder(), drive.Root() / "Program Files");
    EXPECT_EQ(on64.GetProgramFiles64Folder(), drive.Root() / "Program Files");
  }
  {
    ScopedVariable tmp("TMP", "/var/tmp/halvo");
    ScopedVariable pf("PROGRAMFILES", "C:\\Apps");
    EXPECT_EQ(on64.GetTempFolder(), std::filesystem::path("/var/tmp/halvo"));
    // A Windows path from the environment is mapped under the drive root, so "C:\Apps" becomes
    // Root/Apps, while TMP is used as it stands.
    EXPECT_EQ(on64.GetProgramFilesFolder(), drive.Root() / "Apps");
    EXPECT_EQ(system_info_getter::ReadEnvironmentVariable(L"TMP"), "/var/tmp/halvo");
  }
  ScopedVariable unset("HALVO_SURELY_UNSET", nullptr);
  // An unset variable reads as an empty string, not as an error.
  EXPECT_EQ(system_info_getter::ReadEnvironmentVariable(L"HALVO_SURELY_UNSET"), "");
}

TEST(SystemInfoGetter, UniqueNamesLocaleAndProcessFacts) {
  SystemInfoGetter info(std::make_shared<test::FakeProcessExecuter>());
  // Each name is four groups of four lowercase hex digits with no extension, and two calls differ.
  const auto a = info.GenerateUniqueTempName().string();
  const auto b = info.GenerateUniqueTempName().string();
  const std::regex model("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
  EXPECT_TRUE(std::regex_match(a, model)) << a;
  EXPECT_NE(a, b);

  {
    ScopedVariable all("LC_ALL", nullptr);
    // With LC_ALL cleared, LANG decides: the encoding suffix is dropped and the underscore becomes
    // a hyphen, so "fr_FR.UTF-8" gives "fr-FR".
    ScopedVariable lang("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(info.GetSystemLocale(), "fr-FR");
  }
  {
    ScopedVariable all("LC_ALL", nullptr);
    // With neither variable set, the getter falls back to en-US and logs an error code after "0x".
    ScopedVariable lang("LANG", nullptr);
    test::LogCapture log;
    EXPECT_EQ(info.GetSystemLocale(), "en-US");
    EXPECT_TRUE(log.Contains("Failed to read system locale. Will use en-US as default Error: 0x"));
  }
  // Running as local system is expected to mean an effective user id of 0 here.
  EXPECT_EQ(system_info_getter::IsRunningAsLocalSystem(), std::optional<bool>(::geteuid() == 0));
  EXPECT_FALSE(info.IsDebuggerAttached());
}

// Each set bit adds its name, joined by "|" from the lowest bit up; 0x40004 has bits 0x4 and
// 0x40000 and gives "VARIABLE|ROAMING". Zero gives "UNKNOWN", and so does 0x100, whose bit has no
// name.
TEST(SystemInfoGetter, ConnectionCostNames) {
  struct Row {
    std::uint32_t cost;
    std::string name;
  } rows[] = {
      {0x0, "UNKNOWN"},       {0x1, "UNRESTRICTED"},
      {0x2, "FIXED"},         {0x40004, "VARIABLE|ROAMING"},
      {0x10001, "UNRESTRICTED|OVERDATALIMIT"}, {0x100, "UNKNOWN"},
  };
  for (const auto& row : rows) EXPECT_EQ(ConnectionCostName(row.cost), row.name) << row.cost;
}

// The fake executer gets no replies here, so the answer comes from the nmcli script on PATH: "yes"
// means cost 4 and metered, "no (guessed)" after an "unknown" line means cost 1, and a machine
// without nmcli gives cost 0 yet still false rather than no value.
TEST(SystemInfoGetter, MeteredConnectionThroughNetworkManager) {
  test::TestDrive drive;
  const auto bin = drive.Root() / "bin";
  struct Row {
    const char* nmcliOutput;  // nothing: no NetworkManager on the machine
    bool metered;
    std::string logged;
  } rows[] = {
      {"yes\n", true, "Connection cost: 4 (VARIABLE)"},
      {"unknown\nno (guessed)\n", false, "Connection cost: 1 (UNRESTRICTED)"},
      {nullptr, false, "Connection cost: 0 (UNKNOWN)"},
  };
  for (const auto& row : rows) {
    // The folder is rebuilt for each row so that the script of an earlier row cannot answer for
    // the row without NetworkManager.
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(bin);
    if (row.nmcliOutput) {
      // The row text goes inside single quotes, so printf prints its line breaks as they are.
      drive.WriteFile("bin/nmcli", std::string("#!/bin/sh\nprintf '") + row.nmcliOutput + "'\n", true);
    }
    // sh and printf stay reachable for the stand-in; nmcli is found only in our folder.
    ScopedVariable path("PATH", (bin.string() + ":/usr/bin/halvo-none").c_str());
    SystemInfoGetter info(std::make_shared<test::FakeProcessExecuter>());
    test::LogCapture log;
    EXPECT_EQ(info.IsMeteredConnection(), std::optional<bool>(row.metered));
    EXPECT_TRUE(log.Contains(row.logged)) << row.logged;
  }
}

}  // namespace
}  // namespace halvo
