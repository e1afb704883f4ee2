/*
 * Tests pure helpers that turn system text into facts, with the inputs handed in directly, plus
 * checks against the live machine and environment. The facts covered are: bitness from a machine
 * name, locale from POSIX names and from LC_ALL and LANG, an attached debugger from a status
 * file's TracerPid, and network cost from nmcli output.
 */
#include "platform/system_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/test_drive.h"

namespace halvo::platform {
namespace {

TEST(SystemFacts, MachineBitness) {
  struct Row {
    std::string_view machine;
    bool is64;
  } rows[] = {{"x86_64", true}, {"aarch64", true}, {"ia64", true}, {"i686", false}, {"armv7l", false}, {"", false}};
  for (const auto& row : rows) EXPECT_EQ(IsMachine64Bit(row.machine), row.is64) << row.machine;
  ASSERT_TRUE(MachineName().has_value());
  // On the live machine, the system's answer must agree with the one for its own machine name.
  EXPECT_EQ(Is64BitOperatingSystem(), IsMachine64Bit(*MachineName()));
}

TEST(SystemFacts, LocaleNames) {
  struct Row {
    std::string_view posix;
    std::optional<std::string> windows;
  } rows[] = {
      {"fr_FR.UTF-8", "fr-FR"}, {"en_US", "en-US"}, {"de_DE@euro", "de-DE"}, {"sr_RS.UTF-8@latin", "sr-RS"},
      {"ja", "ja"},             {"C", std::nullopt}, {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},
      {"", std::nullopt},       {"en_", std::nullopt}, {"../x", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(WindowsLocaleName(row.posix), row.windows) << row.posix;

  ::setenv("LC_ALL", "pt_BR.UTF-8", 1);
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  // LC_ALL wins over LANG while it is set.
  EXPECT_EQ(LocaleNameFromEnvironment(), "pt-BR");
  ::unsetenv("LC_ALL");
  EXPECT_EQ(LocaleNameFromEnvironment(), "fr-FR");
  ::setenv("LANG", "C", 1);
  // LANG=C gives no locale; there is no default in its place.
  EXPECT_EQ(LocaleNameFromEnvironment(), std::nullopt);
  ::unsetenv("LANG");
  EXPECT_EQ(LocaleNameFromEnvironment(), std::nullopt);
}

TEST(SystemFacts, DebuggerFromTracerPid) {
  test::TestDrive drive;
  const auto status = drive.Root() / "status";
  std::ofstream(status) << "Name:\tx\nTracerPid:\t0\n";
  // A TracerPid of 0 means no debugger, while any other number means one is attached.
  EXPECT_FALSE(DebuggerAttached(status));
  std::ofstream(status) << "Name:\tx\nTracerPid:\t4321\nUid:\t0\n";
  EXPECT_TRUE(DebuggerAttached(status));
  // A status file that cannot be read counts as no debugger.
  EXPECT_FALSE(DebuggerAttached(drive.Root() / "absent"));
  EXPECT_FALSE(DebuggerAttached());  // nobody traces the test
}

TEST(SystemFacts, NetworkCostFromNetworkManager) {
  struct Row {
    std::string_view output;
    std::uint32_t cost;
  } rows[] = {
      {"yes\n", kCostVariable},
      {"unknown\n\nyes (guessed)\n", kCostVariable},
      {"no (guessed)\nunknown\n", kCostUnrestricted},
      {"unknown\n", kCostUnknown},
      {"", kCostUnknown},
  };
  for (const auto& row : rows) EXPECT_EQ(NetworkCostFromNmcli(row.output), row.cost) << row.output;
}

}  // namespace
}  // namespace halvo::platform
