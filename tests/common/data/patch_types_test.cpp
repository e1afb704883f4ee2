/*
 * Checks the name tables in patch_types against one list of rows. Parsing matches whole names in
 * any letter case. Aliases share a value, and writing a value gives the first name listed for it.
 * Unmatched text reads as 0 and unnamed values write unknown. Name lookups return references to
 * constants that live on, and the enumerations format by the same names and carry the table
 * values.
 */
#include "common/data/patch_types.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

using NameFunction = const std::string& (*)(int);
using ParseFunction = int (*)(std::string_view);

// One name of one table. Tables lacking a lookup direction leave that pointer null, and the tests
// skip it.
struct TableRow {
  const char* table;
  ParseFunction parse;  // null when the table has no name-to-value lookup
  NameFunction name;    // null when the table has no value-to-name lookup
  const char* text;
  int value;
  // Alias rows have this false. They only parse, since writing their value gives the first name.
  bool writtenName;  // the first row of its value, so value-to-name gives it back
};

const std::vector<TableRow>& AllRows() {
  using namespace patch_types;
  // The list is a function-local static, built once on first use, so every test walks the same
  // rows.
  static const std::vector<TableRow> rows{
      {"Architecture", ParseArchitecture, ArchitectureName, "X86", 1, true},
      {"Architecture", ParseArchitecture, ArchitectureName, "X64", 2, true},
      {"Architecture", ParseArchitecture, ArchitectureName, "X86_64", 2, false},
      {"Architecture", ParseArchitecture, ArchitectureName, "Arm", 3, true},
      {"Architecture", ParseArchitecture, ArchitectureName, "Arm32", 3, false},
      {"Architecture", ParseArchitecture, ArchitectureName, "Arm64", 4, true},
      {"Architecture", ParseArchitecture, ArchitectureName, "ARM_64", 4, false},
      {"Architecture", ParseArchitecture, ArchitectureName, "Neutral", 5, true},
      {"Impact", ParseImpact, ImpactName, "recommended", 2, true},
      {"Impact", ParseImpact, ImpactName, "critical", 1, true},
      {"Impact", ParseImpact, ImpactName, "important", 1, false},
      {"Impact", ParseImpact, ImpactName, "optional", 3, true},
      {"PatchAction", nullptr, ActionName, "insert", 0, true},
      {"PatchAction", nullptr, ActionName, "update", 1, true},
      {"PatchAction", nullptr, ActionName, "delete", 2, true},
      {"PatchState", nullptr, PatchStateName, "patched", 1, true},
      {"PatchState", nullptr, PatchStateName, "not_patched", 2, true},
      {"PatchState", nullptr, PatchStateName, "not_applicable", 3, true},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "approved", 1, true},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "approve", 1, false},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "manual", 2, true},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "rejected", 3, true},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "reject", 3, false},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "installed", 4, true},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "failed", 5, true},
      {"ApprovalStatus", ParseApprovalStatus, ApprovalStatusName, "pending_ring", 6, true},
      {"OsPatchType", nullptr, OsPatchTypeName, "security", 1, true},
      {"OsPatchType", nullptr, OsPatchTypeName, "optional", 2, true},
      {"InstallScope", ParseScope, nullptr, "Machine", 1, true},
      {"InstallScope", ParseScope, nullptr, "User", 2, true},
      {"PatchLibrary", ParseLibrary, LibraryName, "keltowpm", 4, true},
      {"PatchLibrary", ParseLibrary, LibraryName, "winget", 3, true},
      {"PatchLibrary", ParseLibrary, LibraryName, "opswat", 1, true},
      {"PatchLibrary", ParseLibrary, LibraryName, "shavlik", 1, false},
      {"PatchLibrary", ParseLibrary, LibraryName, "CATALOG", 2, true},
      {"PatchType", ParsePatchType, PatchTypeName, "installer", 1, true},
      {"PatchType", ParsePatchType, PatchTypeName, "patch", 2, true},
      {"ApprovalRule", ParseApprovalRule, nullptr, "auto", 1, true},
      {"ApprovalRule", ParseApprovalRule, nullptr, "manual", 2, true},
      {"ApprovalRule", ParseApprovalRule, nullptr, "reject", 3, true},
      {"InstallRule", ParseInstallRule, nullptr, "install", 1, true},
      {"InstallRule", ParseInstallRule, nullptr, "ignore", 2, true},
      {"InstallRule", ParseInstallRule, nullptr, "na", 3, true},
  };
  return rows;
}

std::string Transformed(std::string text, int (*change)(int)) {
  // Each character goes through unsigned char first, because passing a negative char value to
  // toupper or tolower is undefined.
  std::transform(text.begin(), text.end(), text.begin(),
                 [change](unsigned char c) { return static_cast<char>(change(c)); });
  return text;
}

// Swaps the case of every other letter, so no table name is matched verbatim.
std::string MixedCase(std::string text) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only even indexes change, so X64 becomes x64 and keltowpm becomes KeLtOwPm.
    text[i] = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
  }
  return text;
}

TEST(PatchTypesTest, EveryNameReadsAsItsValueInAnyCase) {
  for (const auto& row : AllRows()) {
    if (row.parse == nullptr) continue;
    SCOPED_TRACE(std::string(row.table) + " " + row.text);
    EXPECT_EQ(row.parse(row.text), row.value);
    EXPECT_EQ(row.parse(Transformed(row.text, ::toupper)), row.value);
    EXPECT_EQ(row.parse(Transformed(row.text, ::tolower)), row.value);
    EXPECT_EQ(row.parse(MixedCase(row.text)), row.value);
  }
}

TEST(PatchTypesTest, EveryValueIsWrittenByItsFirstName) {
  for (const auto& row : AllRows()) {
    // Aliases are skipped here because their value is written with another name.
    if (row.name == nullptr || !row.writtenName) continue;
    SCOPED_TRACE(std::string(row.table) + " " + row.text);
    EXPECT_EQ(row.name(row.value), row.text);
  }
}

TEST(PatchTypesTest, AliasesAreWrittenByTheFirstNameOfTheirValue) {
  using namespace patch_types;
  EXPECT_EQ(ImpactName(ParseImpact("important")), "critical");
  EXPECT_EQ(ArchitectureName(ParseArchitecture("x86_64")), "X64");
  EXPECT_EQ(ArchitectureName(ParseArchitecture("arm32")), "Arm");
  EXPECT_EQ(ArchitectureName(ParseArchitecture("arm_64")), "Arm64");
  EXPECT_EQ(ApprovalStatusName(ParseApprovalStatus("Approve")), "approved");
  EXPECT_EQ(ApprovalStatusName(ParseApprovalStatus("REJECT")), "rejected");
  // shavlik parses to 1, which writes as opswat.
  EXPECT_EQ(LibraryName(ParseLibrary("SHAVLIK")), "opswat");
  EXPECT_EQ(LibraryName(ParseLibrary("Catalog")), "CATALOG");
}

TEST(PatchTypesTest, ValuesWithoutANameAreWrittenUnknown) {
  using namespace patch_types;
  struct Case {
    NameFunction name;
    int value;
    const char* why;
  };
  const Case cases[] = {
      {ArchitectureName, 0, "architecture 0"},  {ArchitectureName, 6, "architecture past the table"},
      {ImpactName, 0, "impact 0"},              {ImpactName, 4, "impact 4"},
      {ActionName, -1, "negative action"},      {ActionName, 3, "action 3"},
      {PatchStateName, 0, "state 0"},           {ApprovalStatusName, 0, "approval status 0"},
      {ApprovalStatusName, 7, "approval 7"},    {OsPatchTypeName, 3, "os patch type 3"},
      {LibraryName, 0, "library 0"},            {LibraryName, 5, "library 5"},
      {PatchTypeName, 0, "patch type 0"},       {PatchTypeName, -2, "negative patch type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.name(c.value), "unknown");
  }
}

TEST(PatchTypesTest, TextsThatMatchNoWholeNameReadAsZero) {
  using namespace patch_types;
  struct Case {
    ParseFunction parse;
    const char* text;
    const char* why;
  };
  // Matching is exact apart from case: blanks, prefixes, extra text and near spellings all give 0.
  const Case cases[] = {
      {ParseArchitecture, "", "empty text"},
      {ParseArchitecture, " X64", "leading blank"},
      {ParseArchitecture, "X64 ", "trailing blank"},
      {ParseArchitecture, "X6", "prefix of a name"},
      {ParseArchitecture, "X644", "name with a tail"},
      {ParseArchitecture, "64", "number text"},
      {ParseImpact, "severe", "no such impact"},
      {ParseScope, "machines", "plural"},
      {ParseApprovalStatus, "pending ring", "blank instead of underscore"},
      {ParseLibrary, "wpm", "part of keltowpm"},
      {ParseLibrary, "", "empty library"},
      {ParsePatchType, "patches", "plural"},
      {ParseApprovalRule, "approve", "an approval status, not a rule"},
      {ParseApprovalRule, "rejected", "an approval status, not a rule"},
      {ParseInstallRule, "n/a", "not the table's spelling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.parse(c.text), 0);
  }
}

TEST(PatchTypesTest, NamesAreTheTablesOwnConstants) {
  // Callers may keep the reference; it must outlive the call.
  const std::string& first = patch_types::LibraryName(3);
  const std::string& second = patch_types::LibraryName(3);
  EXPECT_EQ(&first, &second);
  // Unknown values in different tables return the very same string object.
  EXPECT_EQ(&patch_types::ImpactName(9), &patch_types::PatchTypeName(9));
}

TEST(PatchTypesTest, EnumerationsFormatByName) {
  EXPECT_EQ(fmt::format("{} {} {}", Architecture::X64, Impact::Critical, PatchType::Patch), "X64 critical patch");
  EXPECT_EQ(fmt::format("{} {} {}", PatchLibrary::Catalog, ApprovalStatus::PendingRing, PatchAction::Delete),
            "CATALOG pending_ring delete");
  // A value outside the enumeration still formats, as unknown.
  EXPECT_EQ(fmt::format("{}", static_cast<Architecture>(42)), "unknown");
}

TEST(PatchTypesTest, EnumeratorsCarryTheTableValues) {
  // Each enumerator's underlying value equals what the parser gives for its name, so casting
  // between them keeps the tables aligned.
  EXPECT_EQ(std::to_underlying(PatchLibrary::Opswat), patch_types::ParseLibrary("opswat"));
  EXPECT_EQ(std::to_underlying(PatchLibrary::KeltoWpm), patch_types::ParseLibrary("keltowpm"));
  EXPECT_EQ(std::to_underlying(InstallRule::NotApplicable), patch_types::ParseInstallRule("na"));
  EXPECT_EQ(std::to_underlying(ApprovalRule::Reject), patch_types::ParseApprovalRule("reject"));
  EXPECT_EQ(std::to_underlying(InstallScope::User), patch_types::ParseScope("user"));
  EXPECT_EQ(std::to_underlying(ApprovalStatus::PendingRing), patch_types::ParseApprovalStatus("pending_ring"));
}

}  // namespace
}  // namespace halvo
