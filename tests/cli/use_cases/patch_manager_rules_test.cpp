/*
 * Tests the free rules behind installer choice in `patch_manager`. A candidate key takes a major
 * version and a per-user flag from its patch. `IsBetterCandidate` ranks keys, and
 * `ChooseBestInstallers` uses that ranking to keep one installer per architecture, logging why
 * each other one is dropped. Other tests cover default-installer marking, the architecture check,
 * the report table, and splitting apply outcomes. The `Key` and `CandidateIds` helpers let every
 * expectation compare plain patch ids in ranked or chosen order.
 */
#include "cli/use_cases/patch_manager_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "fakes/patch_builders.h"
#include "support/log_capture.h"

namespace halvo {
namespace {

using test::MakeFinding;
using test::MakePatch;
using test::PatchSpec;
using patch_manager::ChooseBestInstallers;
using patch_manager::IsBetterCandidate;

// Builds a key with no override status, so ordering tests depend only on fields derived from the
// patch.
CandidateKey Key(const PatchSpec& spec) { return CandidateKey(MakePatch(spec), std::nullopt); }

std::vector<std::string> CandidateIds(const std::vector<CandidateKey>& keys) {
  std::vector<std::string> ids;
  for (const auto& key : keys) ids.push_back(key.patchId);
  return ids;
}

// Major version is the leading integer of the version: "10.2.1" gives 10 and "2024.05" gives 2024.
// "v2.0", "beta" and "" give 0, and an overflowing "99999999999.1" is clamped to 2147483647. The
// per-user flag is case-sensitive ("App user" is false), and "App (User)" and "Usr" do not count.
TEST(CandidateKeyRules, KeyIsBuiltFromThePatch) {
  const struct Row {
    std::string version;
    std::string title;
    std::int32_t major;
    bool perUser;
  } rows[] = {
      {"10.2.1", "App User", 10, true},
      {"2024.05", "App", 2024, false},
      {"v2.0", "App user", 0, false},
      {"beta", "App (User)", 0, false},
      {"", "Usr", 0, false},
      {"99999999999.1", "User", 2147483647, true},
  };
  for (const auto& row : rows) {
    const auto key = Key({.id = "p", .version = row.version, .title = row.title});
    EXPECT_EQ(key.majorVersion, row.major) << row.version;
    EXPECT_EQ(key.has_user, row.perUser) << row.title;
  }
  // An override status passed to the constructor is stored unchanged. It does not appear in the
  // `ToString` text, which shows only patch id, architecture, major version and per-user flag.
  const auto key = CandidateKey(MakePatch({.id = "p1", .arch = Architecture::X86, .version = "12.0"}), 3);
  EXPECT_EQ(key.ToString(), "[patchId: p1, arch: X86, majorVersion: 12, has_user: false]");
  EXPECT_EQ(key.overrideStatus, 3);
}

// Traced: X64 ranks before X86, and both rank before Unknown, even though Unknown has major 50.
// Within X64, majors run 10, 9, 2, then "abc" (parsed as 0). At equal major 9, the machine-wide
// key beats the per-user one.
TEST(CandidateKeyRules, OrderingRanksArchitectureThenMajorThenMachineWide) {
  std::vector<CandidateKey> keys = {
      Key({.id = "x86-12", .arch = Architecture::X86, .version = "12"}),
      Key({.id = "x64-9-user", .arch = Architecture::X64, .version = "9", .title = "App User"}),
      Key({.id = "x64-9", .arch = Architecture::X64, .version = "9"}),
      Key({.id = "unknown", .arch = Architecture::Unknown, .version = "50"}),
      Key({.id = "x64-10", .arch = Architecture::X64, .version = "10.0"}),
      Key({.id = "x64-2", .arch = Architecture::X64, .version = "2.5"}),
      Key({.id = "x64-letters", .arch = Architecture::X64, .version = "abc"}),
  };
  // Sorting with `IsBetterCandidate` relies on it being a strict weak ordering, which the
  // equal-key checks below also exercise.
  std::sort(keys.begin(), keys.end(), IsBetterCandidate);
  EXPECT_EQ(CandidateIds(keys), (std::vector<std::string>{"x64-10", "x64-9", "x64-9-user", "x64-2", "x64-letters",
                                                          "x86-12", "unknown"}));
  // Equal keys are not ordered either way; the override takes no part.
  auto a = Key({.id = "a"});
  auto b = Key({.id = "b"});
  // The two keys differ only in override status, so any ordering between them would have to come
  // from the override.
  b.overrideStatus = 1;
  EXPECT_FALSE(IsBetterCandidate(a, b));
  EXPECT_FALSE(IsBetterCandidate(b, a));
}

// `Choose` stores a finding under each patch id before choosing, because `ChooseBestInstallers`
// looks up a finding for every candidate and throws when one is missing.
class BestInstallerChoice : public ::testing::Test {
 protected:
  std::vector<std::string> Choose(const std::vector<PatchSpec>& specs) {
    std::vector<CandidateKey> candidates;
    for (const auto& spec : specs) {
      const auto patch = MakePatch(spec);
      findings_[patch.id] = MakeFinding(patch);
      candidates.emplace_back(patch, std::nullopt);
    }
    return CandidateIds(ChooseBestInstallers(findings_, candidates));
  }
  ScanFindings findings_;
  test::LogCapture log_;
};

TEST_F(BestInstallerChoice, NoCandidatesChooseNothing) { EXPECT_TRUE(Choose({}).empty()); }

TEST_F(BestInstallerChoice, OneCandidateIsChosen) {
  EXPECT_EQ(Choose({{.id = "a", .version = "1.0", .title = "App"}}), std::vector<std::string>{"a"});
  // The log text, spelling included, is matched exactly as the code emits it, in the form
  // `id|Title version`.
  EXPECT_EQ(log_.Count("Choosen Installer: [a|App 1.0]"), 1);
}

// Traced: X64 10.1 is best overall. x64-user ties on architecture and major and loses as per-user,
// and x64-old loses on major 9 < 10. X86 3.0 is kept as the best of its architecture, and x86-old
// is dropped behind it.
TEST_F(BestInstallerChoice, OnePerArchitectureBestFirstWithTheReasonForEveryDrop) {
  const auto chosen = Choose({
      {.id = "x86", .arch = Architecture::X86, .version = "3.0", .title = "App"},
      {.id = "x64", .arch = Architecture::X64, .version = "10.1", .title = "App"},
      {.id = "x64-user", .arch = Architecture::X64, .version = "10.1", .title = "App User"},
      {.id = "x64-old", .arch = Architecture::X64, .version = "9.4", .title = "App"},
      {.id = "x86-old", .arch = Architecture::X86, .version = "2.0", .title = "App"},
  });
  EXPECT_EQ(chosen, (std::vector<std::string>{"x64", "x86"}));
  EXPECT_TRUE(log_.Contains("Skipping x64-user|App User 10.1: Because there was a system patch"));
  EXPECT_TRUE(log_.Contains("Skipping x64-old|App 9.4 major: [9] full version [9.4] - Because there was a higher "
                            "major version:[10] full version:[10.1]"));
  EXPECT_TRUE(log_.Contains("Skipping x86-old|App 2.0: Because another better patch was found for this arch"));
}

// A per-user key with major 12 outranks a machine-wide key with major 11. The loser is then
// dropped with the same "system patch" reason used for a per-user loser.
TEST_F(BestInstallerChoice, PerUserOfHigherMajorWinsAndTheOtherIsDroppedAsSystemPatch) {
  EXPECT_EQ(Choose({{.id = "machine", .version = "11", .title = "App"},
                    {.id = "user", .version = "12", .title = "App User"}}),
            std::vector<std::string>{"user"});
  EXPECT_TRUE(log_.Contains("Skipping machine|App 11: Because there was a system patch"));
}

// Both specs use the default version 1.0, so which one survives is not fixed. The test works out
// the other id from the result instead of assuming one.
TEST_F(BestInstallerChoice, TieWithTheBestIsDroppedAsAlreadyChosen) {
  const auto chosen = Choose({{.id = "a", .title = "App"}, {.id = "b", .title = "App"}});
  ASSERT_EQ(chosen.size(), 1u);
  const std::string other = chosen[0] == "a" ? "b" : "a";
  EXPECT_TRUE(log_.Contains("Skipping " + other + "|App 1.0: Because there was another already chosen"));
}

// With no finding for the candidate, the test pins the exact `std::out_of_range` text thrown by
// the map lookup.
TEST_F(BestInstallerChoice, CandidateWithoutFindingFailsWithTheMapError) {
  std::vector<CandidateKey> candidates = {Key({.id = "missing"})};
  try {
    ChooseBestInstallers(findings_, candidates);
    FAIL() << "expected out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
  }
}

TEST(DefaultInstallerMarking, MarksOnlyTheBestIgnoredInstallerOfTheProduct) {
  test::LogCapture log;
  ReportTable table;
  const auto x86 = MakePatch({.id = "x86", .productId = "P", .arch = Architecture::X86, .title = "App"});
  const auto x64 = MakePatch({.id = "x64", .productId = "P", .arch = Architecture::X64, .title = "App"});
  const auto other = MakePatch({.id = "x64", .productId = "Q", .arch = Architecture::X64, .title = "App"});
  // All three entries are added with status 3. Product Q reuses the patch id "x64", to check that
  // marking stays inside product P.
  for (const auto* patch : {&x86, &x64, &other}) patch_manager::AddScanReport(table, MakeFinding(*patch), 3);

  // An empty candidate list marks nothing.
  patch_manager::MarkDefaultInstaller(table, "P", {});
  for (const auto& [product, entry] : table) EXPECT_FALSE(entry.isDefault);

  // Of x86 and x64, only the better-ranked x64 entry of product P becomes default. Q's entry with
  // the same id stays unmarked, and the mark is logged once.
  patch_manager::MarkDefaultInstaller(table, "P", {CandidateKey(x86, {}), CandidateKey(x64, {})});
  for (const auto& [product, entry] : table) {
    EXPECT_EQ(entry.isDefault, product == "P" && entry.patch.id == "x64") << product << entry.patch.id;
  }
  EXPECT_EQ(log.Count("Marking default installer for patch: x64|App 1.0"), 1);

  // On an empty table nothing is marked or logged, so the log count stays at 1.
  ReportTable empty;
  patch_manager::MarkDefaultInstaller(empty, "P", {CandidateKey(x64, {})});
  EXPECT_EQ(log.Count("Marking default installer"), 1);
}

// Rows: a Patch type is supported on any architecture, and an Unknown patch architecture is
// accepted. For installers, an equal architecture passes and X86 on X64 passes. X64 on X86, Arm64
// on X64 and Neutral on X64 are refused.
TEST(ArchitectureRule, DecidesByTypeAndArchitectures) {
  const struct Row {
    Architecture patch;
    Architecture device;
    PatchType type;
    bool supported;
  } rows[] = {
      {Architecture::Arm64, Architecture::X86, PatchType::Patch, true},
      {Architecture::Unknown, Architecture::X86, PatchType::Installer, true},
      {Architecture::X64, Architecture::X64, PatchType::Installer, true},
      {Architecture::X86, Architecture::X64, PatchType::Installer, true},
      {Architecture::X64, Architecture::X86, PatchType::Installer, false},
      {Architecture::Arm64, Architecture::X64, PatchType::Installer, false},
      {Architecture::Neutral, Architecture::X64, PatchType::Installer, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(patch_manager::IsArchitectureSupported(static_cast<int>(row.patch), static_cast<int>(row.device),
                                                     static_cast<int>(row.type)),
              row.supported)
        << static_cast<int>(row.patch) << " on " << static_cast<int>(row.device);
  }
  test::LogCapture log;
  // Raw integer arguments are accepted. This combination must log the unknown-architecture
  // message.
  patch_manager::IsArchitectureSupported(0, 2, 1);
  EXPECT_TRUE(log.Contains("Unknown patch architecture"));
}

// The table keeps duplicates under one product key (count 2 after two adds). An entry copies
// version and release date from the finding and starts non-default. The log names the engine and
// the status name for code 1.
TEST(ReportTable, AddingKeepsEveryEntryAndLogsIt) {
  test::LogCapture log;
  ReportTable table;
  const auto patch = MakePatch({.id = "p", .productId = "P", .version = "2.0"});
  patch_manager::AddScanReport(table, MakeFinding(patch), 1);
  patch_manager::AddScanReport(table, MakeFinding(patch), 3);
  EXPECT_EQ(table.count("P"), 2u);
  const auto& entry = table.find("P")->second;
  EXPECT_EQ(entry.version, "2.0");
  EXPECT_EQ(entry.releaseDate, "2024-01-01");
  EXPECT_FALSE(entry.isDefault);
  EXPECT_TRUE(log.Contains("Adding Scan Report[opswat]: patch: " + patch.ToString() +
                           ", Status[approved], ReleaseDate[2024-01-01]"));
}

// Empty outcomes split into empty halves. Only Installed goes to the first map; Failed and
// PendingRing both land in the second.
TEST(ApplyOutcomeSplit, InstalledFirstEverythingElseSecond) {
  ApplyOutcomes outcomes;
  EXPECT_TRUE(patch_manager::SplitApplyResults(outcomes).first.empty());
  const struct Row {
    const char* id;
    ApprovalStatus status;
  } rows[] = {{"a", ApprovalStatus::Installed}, {"b", ApprovalStatus::Failed}, {"c", ApprovalStatus::PendingRing}};
  for (const auto& row : rows) outcomes.emplace(row.id, test::MakeOutcome(MakePatch({.id = row.id}), row.status));
  const auto [installed, others] = patch_manager::SplitApplyResults(outcomes);
  EXPECT_EQ(installed.size(), 1u);
  EXPECT_TRUE(installed.contains("a"));
  EXPECT_EQ(others.size(), 2u);
  EXPECT_TRUE(others.contains("b") && others.contains("c"));
}

}  // namespace
}  // namespace halvo
