/*
 * Tests the path rules: DataRootFor and JoinPath as pure functions driven by tables, then
 * HalvoPaths on a temporary folder with the system-drive environment variable pointing into it.
 * HalvoPaths takes the program path, the agent install path and the fixed data root. Its files go
 * below the fixed root when the program sits under it and beside the program otherwise, while the
 * policy config is always read from the fixed root. Construction creates the storage, jsonoutput
 * and logs/Halvo folders and throws filesystem_error when one cannot be made.
 */
#include "cli/halvo_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/windows_drive.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// The match is a case-sensitive text prefix: a folder whose name only begins with the fixed
// folder's name still matches, and whatever follows is dropped. A bare file name gives an empty
// root, and "/engine" gives "/".
TEST(HalvoPathsRules, DataRootIsTheFixedFolderOnlyForProgramsBelowIt) {
  const std::wstring fixed = L"/drive/ProgramData/KeltoRMMAgent";
  const struct Row {
    std::wstring programPath;
    std::wstring dataRoot;
    const char* why;
  } rows[] = {
      {L"/drive/ProgramData/KeltoRMMAgent/bin/engine", fixed, "below the fixed folder: the rest is dropped"},
      {L"/drive/ProgramData/KeltoRMMAgent/engine", fixed, "directly in the fixed folder"},
      {L"/drive/ProgramData/KeltoRMMAgentX/bin/engine", fixed, "prefix match, as the agent installs it"},
      {L"/opt/tools/agent/engine", L"/opt/tools/agent", "elsewhere: the program's own folder"},
      {L"/drive/programdata/keltormmagent/engine", L"/drive/programdata/keltormmagent", "case-sensitive"},
      {L"/drive/ProgramData/engine", L"/drive/ProgramData", "shorter than the fixed folder"},
      {L"engine", L"", "bare file name: relative to the working directory"},
      {L"/engine", L"/", "program in the file-system root"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(halvo_paths::DataRootFor(row.programPath, fixed), row.dataRoot) << row.why;
  }
}

// A trailing slash on the base and a leading slash on the relative path collapse into one; an
// empty base returns the relative path unchanged.
TEST(HalvoPathsRules, JoinPutsOneSlashBetweenBaseAndRelativePath) {
  const struct Row {
    std::wstring base;
    std::wstring relative;
    std::wstring joined;
  } rows[] = {
      {L"/data", L"storage/x.db3", L"/data/storage/x.db3"},
      {L"/data/", L"storage/x.db3", L"/data/storage/x.db3"},
      {L"/data", L"/storage", L"/data/storage"},
      {L"", L"jsonoutput/Halvo-scan-output.json", L"jsonoutput/Halvo-scan-output.json"},
      {L"/", L"logs", L"/logs"},
  };
  for (const auto& row : rows) EXPECT_EQ(halvo_paths::JoinPath(row.base, row.relative), row.joined);
}

class HalvoPathsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the folder unique, and remove_all clears whatever an
    // earlier run left behind.
    root_ = fs::temp_directory_path() /
            ("halvo-paths-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv(platform::kSystemDriveVariable, (root_ / "drive").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(platform::kSystemDriveVariable);
    fs::remove_all(root_);
  }
  static std::wstring W(const fs::path& path) { return path.wstring(); }

  fs::path root_;
};

// Every file path lands under the fixed folder, while the install path passes through unchanged.
TEST_F(HalvoPathsOnDisk, ProgramBelowTheAgentFolderKeepsItsFilesThere) {
  const auto agent = root_ / "drive/ProgramData/KeltoRMMAgent";
  EXPECT_EQ(halvo_paths::FixedDataRoot(), W(agent));
  const HalvoPaths paths(W(agent / "bin/halvo"), L"/opt/agent", W(agent));

  const struct Row {
    const std::wstring& actual;
    fs::path expected;
  } rows[] = {
      {paths.PatchingDbPath(), agent / "storage/keltormm_halvo_patching.db3"},
      {paths.PreDownloadCacheDbPath(), agent / "storage/pre-download-cache.db3"},
      {paths.PreDownloadCacheFolder(), agent / "pre-download_cache/3pp"},
      {paths.LogFilePath(), agent / "logs/Halvo/kelto_halvo.log"},
      {paths.ApplyOutputPath(), agent / "jsonoutput/Halvo-apply-output.json"},
      {paths.DownloadOutputPath(), agent / "jsonoutput/Halvo-download-output.json"},
      {paths.ListOutputPath(), agent / "jsonoutput/Halvo-list-output.json"},
      {paths.OsApplyOutputPath(), agent / "jsonoutput/Halvo-os-apply-output.json"},
      {paths.OsScanOutputPath(), agent / "jsonoutput/Halvo-os-scan-output.json"},
      {paths.ScanOutputPath(), agent / "jsonoutput/Halvo-scan-output.json"},
      {paths.UpgradeOutputPath(), agent / "jsonoutput/Halvo-upgrade-output.json"},
      {paths.FailedPatchIdsPath(), agent / "jsonoutput/Halvo-failed-patch-ids.json"},
      {paths.PolicyConfigPath(), agent / "policy/policyagent.config.softwarePatchManagement.json"},
      {paths.ProgramDataPath(), agent},
      {paths.AgentInstallPath(), "/opt/agent"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.actual, W(row.expected));
  // The three working folders are created, but the program's own bin folder is not.
  for (const auto* folder : {"storage", "jsonoutput", "logs/Halvo"}) EXPECT_TRUE(fs::is_directory(agent / folder)) << folder;
  EXPECT_FALSE(fs::exists(agent / "bin"));
}

TEST_F(HalvoPathsOnDisk, ProgramElsewhereKeepsItsFilesBesideItButReadsPolicyConfigFromTheAgentFolder) {
  const auto agent = root_ / "drive/ProgramData/KeltoRMMAgent";
  const auto tools = root_ / "tools";
  const HalvoPaths paths(W(tools / "halvo"), L"", W(agent));

  EXPECT_EQ(paths.PatchingDbPath(), W(tools / "storage/keltormm_halvo_patching.db3"));
  EXPECT_EQ(paths.LogFilePath(), W(tools / "logs/Halvo/kelto_halvo.log"));
  EXPECT_EQ(paths.PolicyConfigPath(), W(agent / "policy/policyagent.config.softwarePatchManagement.json"));
  for (const auto* folder : {"storage", "jsonoutput", "logs/Halvo"}) EXPECT_TRUE(fs::is_directory(tools / folder)) << folder;
  // The policy path points into the agent folder, yet that folder is never created.
  EXPECT_FALSE(fs::exists(agent));
}

TEST_F(HalvoPathsOnDisk, BareProgramNameWorksRelativeToTheWorkingDirectory) {
  const auto previous = fs::current_path();
  // The working directory is restored before any check, so a failing expectation cannot leave
  // later tests running in root_.
  fs::current_path(root_);
  const HalvoPaths paths(L"halvo", L"", L"/unused");
  // Checked while root_ is still the working directory, because the created folders are relative
  // to it.
  const bool created = fs::is_directory(root_ / "jsonoutput") && fs::is_directory(root_ / "storage");
  fs::current_path(previous);

  EXPECT_EQ(paths.ScanOutputPath(), L"jsonoutput/Halvo-scan-output.json");
  EXPECT_TRUE(created);
}

TEST_F(HalvoPathsOnDisk, FolderThatCannotBeCreatedThrows) {
  // A plain file where a folder has to be created makes construction throw.
  std::ofstream(root_ / "blocker") << "a file, not a folder";
  EXPECT_THROW(HalvoPaths(W(root_ / "blocker/halvo"), L"", L"/unused"), fs::filesystem_error);
}

}  // namespace
}  // namespace halvo
