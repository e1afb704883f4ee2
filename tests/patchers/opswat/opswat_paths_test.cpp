// The OPSWAT engine's file locations and the choice of the offline vulnerability database.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/halvo_paths.h"
#include "patchers/opswat/opswat_paths.h"
#include "patchers/opswat/opswat_sdk_world.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// Supplies a settings object whose PrioritizeVmod answer each case sets through the public flag,
// while every other setting comes from FakeSettings.
class PrioritySettings : public test::FakeSettings {
 public:
  bool prioritize = false;
  bool PrioritizeVmod() override { return prioritize; }
};

// The table shows the choice. With both databases present the v2mod file wins unless prioritising
// is on, and then vmod.dat wins. A lone file is taken whatever the flag says. With neither file
// the path still names vmod.dat, and exactly one missing-component error is raised.
TEST(OpswatPathsTest, VulnerabilityDatabaseChoice) {
  struct Case {
    bool vmod;
    bool v2mod;
    bool prioritize;
    std::string chosen;
    std::size_t signals;
  };
  const std::vector<Case> cases = {
      {true, true, false, "v2mod-vuln-oft.dat", 0}, {true, true, true, "vmod.dat", 0},
      {true, false, false, "vmod.dat", 0},          {false, true, true, "v2mod-vuln-oft.dat", 0},
      {false, false, false, "vmod.dat", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen + (c.prioritize ? " prioritised" : ""));
    test::SdkWorld world;
    // The v2mod file is removed first, so whether it exists depends only on this case's flag.
    fs::remove(world.dataFolder / "v2mod-vuln-oft.dat");
    if (c.vmod) test::SdkWorld::Write(world.dataFolder / "vmod.dat", "x");
    if (c.v2mod) test::SdkWorld::Write(world.dataFolder / "v2mod-vuln-oft.dat", "x");
    auto settings = std::make_shared<PrioritySettings>();
    settings->prioritize = c.prioritize;
    test::DistressSnapshot snapshot;
    OpswatPaths paths(world.paths, settings);
    EXPECT_EQ(fs::path(paths.VmodDatabasePath()), world.dataFolder / c.chosen);
    // Decided once: a second object and a file appearing later change nothing.
    test::SdkWorld::Write(world.dataFolder / "v2mod-vuln-oft.dat", "x");
    EXPECT_EQ(fs::path(OpswatPaths(world.paths, settings).VmodDatabasePath()), world.dataFolder / c.chosen);
    // The snapshot is taken before the first object is built, so the count covers both
    // constructions. In the neither-file case this proves the second object raises no further
    // missing-component signal, even though the v2mod file exists by then.
    const auto errors = snapshot.Since(kDistressError);
    ASSERT_EQ(errors.size(), c.signals);
    if (c.signals) {
      EXPECT_EQ(errors[0].code, "KELTOPM_DATA_COMPONENT_MISSING");
      EXPECT_EQ(errors[0].message, "kelto_pm data component is missing!");
    }
  }
}

// Every path is built from agentRoot plus the fixed components/app-patching-ops/content tail, and
// none of them depends on the settings.
TEST(OpswatPathsTest, FoldersLieBelowTheAgentsFixedDataFolder) {
  test::SdkWorld world;
  OpswatPaths paths(world.paths, world.settings);
  const auto content = world.agentRoot / "components/app-patching-ops/content";
  EXPECT_EQ(paths.SdkLibraryPath(), (content / "lib/libwaapi.dll").string());
  EXPECT_EQ(paths.DataPath(), (content / "data").string());
  EXPECT_EQ(paths.PatchDatabasePath(), (content / "data/patch.dat").string());
  EXPECT_EQ(paths.PatchChecksumPath(), (content / "data/ap_checksum.dat").string());
  EXPECT_EQ(paths.PatchesPath(), (content / "patches").string());
}

TEST(OpswatPathsTest, InsideFolderResolvesDotsAndLinks) {
  test::SdkWorld world;
  const auto folder = world.content / "patches";
  fs::create_directories(folder);
  // The link sits inside the folder but points at agentRoot, which is above it.
  // folder/link/other.exe is therefore lexically inside, yet it resolves outside, and it must be
  // judged outside.
  fs::create_directory_symlink(world.agentRoot, folder / "link");
  struct Case {
    fs::path path;
    bool inside;
  };
  // The folder itself does not count as inside itself. A '..' that climbs out is caught after the
  // path is resolved, and so is an unrelated absolute path.
  const std::vector<Case> cases = {
      {folder / "setup.exe", true},          {folder / "sub/setup.exe", true},
      {folder / "../data/patch.dat", false}, {folder, false},
      {folder / "link/other.exe", false},    {"/etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opswat_paths::IsInsideFolder(c.path, folder), c.inside) << c.path;
}

}  // namespace
}  // namespace halvo
