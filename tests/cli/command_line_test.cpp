/*
 * Tests the command-line parser by running ParseCommandLine on argument lists with standard output
 * and standard error captured, then checking the parsed request and the printed text. Parse puts a
 * program path in front as argv[0], so each table row lists only the real arguments.
 * FullHelpFragments gives the texts every full help must contain, partly built from the global
 * command-name table, and both the error test and the help test check against it. The cases cover
 * each command's own options, error messages, help output, options not carrying over between
 * parses, and distribution names in any letter case.
 */
#include "cli/command_line.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/global_names.h"

namespace halvo::cli {
namespace {

// request is empty when parsing stops on an error or on the help flag; out and err hold everything
// the parser wrote during that one call.
struct ParseOutcome {
  std::optional<CliRequest> request;
  std::string out;
  std::string err;
};

// arguments is taken by value so the program path can be inserted into this copy, not the caller's
// list.
ParseOutcome Parse(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/opt/agent/halvo");
  // argv is filled only after the insert: the c_str pointers stay valid only while arguments is
  // not changed again, and it is not changed before ParseCommandLine returns.
  std::vector<const char*> argv;
  for (const auto& argument : arguments) argv.push_back(argument.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ParseOutcome outcome;
  // Capture of both streams starts before the call, so every line the parser prints during it is
  // collected.
  outcome.request = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  outcome.out = ::testing::internal::GetCapturedStdout();
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// What the full help shows, whatever the arguments were.
std::vector<std::string> FullHelpFragments() {
  // The program path, the help flag's text, the global options and the version epilogue; the
  // program path is the argv[0] that Parse inserts.
  std::vector<std::string> fragments = {"/opt/agent/halvo",   "Halvo",      "Display this help menu", "--mon-time",
                                        "--endpoint",         "--no-parent", "14.0.5955.0 (f6fed07)"};
  // Each command name is wrapped in two leading spaces and one trailing space, so it matches the
  // command's own help line and not the name inside some other word.
  for (const auto& [code, name] : global_names::kCommandNames) fragments.push_back("  " + std::string(name) + " ");
  return fragments;
}

// Starts from default parameters and applies set to them, so a row names only the fields it
// changes; App([](auto& p){ p.clearCache = true; }) gives the defaults with clearCache set.
template <typename Set>
AppPatchParameters App(Set set) {
  AppPatchParameters parameters;
  set(parameters);
  return parameters;
}

TEST(CommandLine, ParsesEachCommandWithItsOwnOptions) {
  // Global options may come before or after the command ("--mon-time 5" before list, --no-parent
  // after it), --mon-time=-7 takes a negative number, and watchParent is false only where
  // --no-parent is given. In the os-apply row the earlier --endpoint leaves the app endpoint
  // empty, and the unknown name "ubuntu" still parses, as Unknown.
  const struct Row {
    std::vector<std::string> arguments;
    CommandType command;
    AppPatchParameters app;
    OsPatchParameters os;
    std::int64_t monTime;
    bool watchParent;
  } rows[] = {
      {{"scan", "--policy", "p.json", "--download-files", "--mon-time", "1700000000"},
       CommandType::Scan,
       App([](auto& p) {
         p.downloadFiles = true;
         p.policyPath = "p.json";
       }),
       {},
       1700000000,
       true},
      {{"--mon-time", "5", "--no-parent", "list"}, CommandType::List, {}, {}, 5, false},
      {{"list", "--mon-time=-7", "--no-parent", "--enable-winget"},
       CommandType::List,
       App([](auto& p) { p.enableWinget = true; }),
       {},
       -7,
       false},
      {{"apply", "-p", "policy.json", "--install-as-user", "--force-close", "--enable-keltowpm",
        "--enable-patch-hosting", "--endpoint", "grpc.example:443"},
       CommandType::Apply,
       App([](auto& p) {
         p.enableKeltoWpm = true;
         p.installAsUser = true;
         p.forceClose = true;
         p.policyPath = "policy.json";
         p.endpoint = "grpc.example:443";
         p.enablePatchHosting = true;
       }),
       {},
       0,
       true},
      {{"upgrade", "--enable-winget", "--policy=u.json"},
       CommandType::Upgrade,
       App([](auto& p) {
         p.enableWinget = true;
         p.policyPath = "u.json";
       }),
       {},
       0,
       true},
      {{"download", "--clear-cache"}, CommandType::Download, App([](auto& p) { p.clearCache = true; }), {}, 0, true},
      {{"os-scan", "-c", "cfg.json", "--os-distribution", "RH_YUM"},
       CommandType::OsScan,
       {},
       {"cfg.json", OsDistribution::RhYum},
       0,
       true},
      {{"--endpoint", "ignored", "os-apply", "--os-distribution", "ubuntu"},
       CommandType::OsApply,
       {},
       {"", OsDistribution::Unknown},
       0,
       true},
      {{"os-apply"}, CommandType::OsApply, {}, {"", OsDistribution::Unknown}, 0, true},
  };
  for (const auto& row : rows) {
    const auto outcome = Parse(row.arguments);
    const auto call = ::testing::PrintToString(row.arguments);
    // ASSERT rather than EXPECT, because every later check dereferences the request.
    ASSERT_TRUE(outcome.request) << call << outcome.err;
    const auto& request = *outcome.request;
    EXPECT_EQ(request.command, row.command) << call;
    EXPECT_EQ(request.monTime, row.monTime) << call;
    EXPECT_EQ(request.watchParent, row.watchParent) << call;
    const auto& app = request.app;
    EXPECT_EQ(app.enableKeltoWpm, row.app.enableKeltoWpm) << call;
    EXPECT_EQ(app.enableWinget, row.app.enableWinget) << call;
    EXPECT_EQ(app.installAsUser, row.app.installAsUser) << call;
    EXPECT_EQ(app.downloadFiles, row.app.downloadFiles) << call;
    EXPECT_EQ(app.clearCache, row.app.clearCache) << call;
    EXPECT_EQ(app.forceClose, row.app.forceClose) << call;
    EXPECT_EQ(app.policyPath, row.app.policyPath) << call;
    EXPECT_EQ(app.endpoint, row.app.endpoint) << call;
    EXPECT_EQ(app.enablePatchHosting, row.app.enablePatchHosting) << call;
    EXPECT_EQ(request.os.osConfigPath, row.os.osConfigPath) << call;
    EXPECT_EQ(request.os.distribution, row.os.distribution) << call;
    // A successful parse prints nothing on either stream.
    EXPECT_EQ(outcome.out + outcome.err, "") << call;
  }
}

// Options are bound to their commands: a flag from another command, or -c outside the OS commands,
// is rejected with the library's own message. The message must be the whole first line of standard
// error, hence the check for a newline right after it.
TEST(CommandLine, ErrorsPrintTheLibraryMessageAndHelpOnStandardError) {
  const struct Row {
    std::vector<std::string> arguments;
    std::string message;
  } rows[] = {
      {{}, "Command is required"},
      {{"list", "--clear-cache"}, "Flag could not be matched: clear-cache"},
      {{"scan", "--install-as-user"}, "Flag could not be matched: install-as-user"},
      {{"download", "--enable-winget"}, "Flag could not be matched: enable-winget"},
      {{"os-scan", "--policy", "p.json"}, "Flag could not be matched: policy"},
      {{"list", "-c", "cfg.json"}, "Flag could not be matched: 'c'"},
      {{"reboot"}, "Unknown command: reboot"},
      {{"scan", "--policy"}, "Flag 'policy' requires an argument but received none"},
      {{"--mon-time", "12abc", "list"}, "Argument 'number' received invalid value type '12abc'"},
  };
  for (const auto& row : rows) {
    const auto outcome = Parse(row.arguments);
    const auto call = ::testing::PrintToString(row.arguments);
    EXPECT_FALSE(outcome.request) << call;
    EXPECT_EQ(outcome.out, "") << call;
    EXPECT_TRUE(outcome.err.starts_with(row.message + "\n")) << call << "\n" << outcome.err;
    // The full help, also after a command had matched: the help flag, the global options,
    // every command and the version epilogue.
    for (const auto& fragment : FullHelpFragments()) {
      EXPECT_NE(outcome.err.find(fragment), std::string::npos) << call << ": " << fragment << "\n" << outcome.err;
    }
  }
}

// With -h no request comes back and standard error stays empty, while the full help goes to
// standard output.
TEST(CommandLine, HelpGoesToStandardOutputWithEveryCommandAndTheVersion) {
  const auto outcome = Parse({"-h"});
  EXPECT_FALSE(outcome.request);
  EXPECT_EQ(outcome.err, "");
  for (const auto& fragment : FullHelpFragments()) {
    EXPECT_NE(outcome.out.find(fragment), std::string::npos) << fragment << "\n" << outcome.out;
  }
}

// The second parse must start from defaults, both in the request it returns and in the parameters
// read back through ReadAppPatchParameters afterwards.
TEST(CommandLine, OptionsOfAnEarlierParseDoNotLeakIntoTheNext) {
  ASSERT_TRUE(Parse({"scan", "--download-files", "--enable-winget", "--policy", "p.json"}).request);
  const auto outcome = Parse({"apply"});
  ASSERT_TRUE(outcome.request);
  EXPECT_FALSE(outcome.request->app.downloadFiles);
  EXPECT_FALSE(outcome.request->app.enableWinget);
  EXPECT_EQ(outcome.request->app.policyPath, "");
  EXPECT_FALSE(ReadAppPatchParameters().downloadFiles);
}

// Only the letter case is ignored: a trailing space, an empty string or an unknown name each give
// Unknown.
TEST(CommandLine, OsDistributionIgnoresLetterCase) {
  const struct Row {
    std::string text;
    OsDistribution distribution;
  } rows[] = {{"rh_dnf", OsDistribution::RhDnf}, {"RH_YUM", OsDistribution::RhYum}, {"Deb", OsDistribution::Deb},
              {"SUSE", OsDistribution::Suse},    {"ubuntu", OsDistribution::Unknown}, {"", OsDistribution::Unknown},
              {"deb ", OsDistribution::Unknown}};
  for (const auto& row : rows) EXPECT_EQ(ParseOsDistribution(row.text), row.distribution) << row.text;
}

}  // namespace
}  // namespace halvo::cli
