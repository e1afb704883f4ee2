// The registry file as a hostile machine may leave it: whatever stands at its path, a run reads
// it once without waiting, finds every value missing, says so in one line and writes its result.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/registry_file.h"
#include "support/e2e_data.h"
#include "support/halvo_fixture.h"

namespace halvo::e2e {
namespace {

namespace fs = std::filesystem;

// Far above a run that reads nothing it has to wait for; a run that hangs ends here.
constexpr std::chrono::seconds kRegistryRunLimit{20};

std::size_t OccurrencesIn(const std::string& text, const std::string& fragment) {
  std::size_t count = 0;
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) ++count;
  return count;
}

class RegistryFileE2ETest : public HalvoFixture {
 protected:
  fs::path RegistryPath() const { return drive_ / "Windows" / "registry.json"; }
};

TEST_F(RegistryFileE2ETest, ARegistryFileThatCannotBeReadIsOneErrorLineAndTheRunGoesOn) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> place;
    std::string reason;
  };
  const Row rows[] = {
      {"FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "error: 22; it is not a regular file"},
      {"link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       "error: 22; it is not a regular file"},
      {"over the limit",
       [](const fs::path& path) {
         std::ofstream(path).close();
         fs::resize_file(path, platform::kMaxRegistryFileBytes + 1);  // sparse: no disk used
       },
       fmt::format("error: 27; it is larger than the limit of {} bytes", platform::kMaxRegistryFileBytes)},
  };
  writeRegistryBeforeRuns_ = false;
  const auto policy = WriteFile(root_ / "policy.json", kEmptyProductPolicy);
  for (const auto& row : rows) {
    fs::remove_all(RegistryPath());
    fs::remove_all(dataRoot_ / "logs");
    row.place(RegistryPath());
    const auto run = Run({"scan", "-p", policy.string(), "--no-parent"}, kRegistryRunLimit);
    ASSERT_FALSE(run.timedOut) << row.what;
    EXPECT_EQ(run.exitCode, 0) << row.what << "\n" << run.log;
    EXPECT_TRUE(run.result.has_value()) << row.what;
    const auto line = fmt::format("Failed to read registry file <{}>, {}; every value in it is taken as missing",
                                  RegistryPath().string(), row.reason);
    EXPECT_EQ(OccurrencesIn(run.log, line), 1u) << row.what << "\n" << run.log;
    EXPECT_NE(run.log.find("DivisionUID = []"), std::string::npos)
        << row.what << ": the division id is missing, as every value is\n" << run.log;
  }
}

}  // namespace
}  // namespace halvo::e2e
