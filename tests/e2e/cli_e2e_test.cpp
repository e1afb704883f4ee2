// The real binary as the agent starts it: exit codes, streams, result files and log lines.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/halvo_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

class CliE2ETest : public HalvoFixture {};

TEST_F(CliE2ETest, HelpAndParseErrorsEndWithExitOneAndCreateNothing) {
  struct Row {
    std::vector<std::string> arguments;
    bool helpOnStdout;
    const char* why;
  };
  const Row rows[] = {
      {{"-h"}, true, "help"},
      {{"--help"}, true, "long help"},
      {{}, false, "no command"},
      {{"frobnicate"}, false, "unknown command"},
      {{"list", "--clear-cache"}, false, "option of another command"},
      {{"--mon-time", "soon", "list"}, false, "mon-time not an integer"},
  };
  for (const auto& row : rows) {
    const auto run = Run(row.arguments);
    EXPECT_EQ(run.exitCode, 1) << row.why;
    EXPECT_NE((row.helpOnStdout ? run.out : run.err).find("OPTIONS:"), std::string::npos) << row.why;
    EXPECT_EQ(row.helpOnStdout ? run.err : run.out, "") << row.why;
    // Only the program itself is in its folder: no storage, result or log folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dataRoot_), fs::directory_iterator()), 1) << row.why;
  }
}

}  // namespace
}  // namespace halvo::e2e
