/*
 * Checks Patch's text forms, type test and signature lookups, and the field order of PatchRules.
 * ToString renders the enum-like fields through the patch_types names, with unknown for values
 * that have no name. It sorts the providers before naming them. The fmt form is shorter and is
 * used in log lines.
 */
#include "common/data/patch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvo {
namespace {

Patch ReaderPatch() {
  // Each value here is one that has a name: provider 1 is opswat, impact 1 critical, architecture
  // 2 X64, type 2 patch.
  return Patch{.id = "p1",
               .productId = "prod",
               .providers = {1},
               .libraryPatchId = "lib-7",
               .impact = 1,
               .title = "Reader",
               .availableVersion = "24.1",
               .releaseDate = "2024-01-02",
               .architecture = 2,
               .type = 2,
               .scope = 0,
               .signatures = {{11, true}, {12, false}},
               .forceTerminate = false,
               .versionLinkId = 77};
}

TEST(PatchTest, ToStringDescribesThePatchByNames) {
  struct Case {
    const char* why;
    void (*change)(Patch&);
    const char* expected;
  };
  const Case cases[] = {
      {"full patch", [](Patch&) {},
       "PatchId[p1], Title[Reader], AvailableVersion[24.1], Architecture[X64], Type[patch], Providers[opswat], "
       "LibraryPatchId[lib-7], Impact[critical]"},
      {"providers in ascending order, joined without blanks", [](Patch& p) { p.providers = {4, 1}; },
       "PatchId[p1], Title[Reader], AvailableVersion[24.1], Architecture[X64], Type[patch], "
       "Providers[opswat,keltowpm], LibraryPatchId[lib-7], Impact[critical]"},
      {"no providers", [](Patch& p) { p.providers.clear(); },
       "PatchId[p1], Title[Reader], AvailableVersion[24.1], Architecture[X64], Type[patch], Providers[], "
       "LibraryPatchId[lib-7], Impact[critical]"},
      {"values without names",
       [](Patch& p) {
         p.architecture = 0;
         p.type = 0;
         p.impact = 0;
         // Provider 9 has no name. With 2 first after sorting, the result reads CATALOG,unknown.
         p.providers = {2, 9};
       },
       "PatchId[p1], Title[Reader], AvailableVersion[24.1], Architecture[unknown], Type[unknown], "
       "Providers[CATALOG,unknown], LibraryPatchId[lib-7], Impact[unknown]"},
      {"empty texts",
       [](Patch& p) {
         p.id.clear();
         p.title.clear();
         p.availableVersion.clear();
         p.libraryPatchId.clear();
       },
       "PatchId[], Title[], AvailableVersion[], Architecture[X64], Type[patch], Providers[opswat], "
       "LibraryPatchId[], Impact[critical]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Patch patch = ReaderPatch();
    c.change(patch);
    EXPECT_EQ(patch.ToString(), c.expected);
  }
}

TEST(PatchTest, LogFormIsIdTitleAndVersion) {
  // The log form is id|title version, with no other fields.
  EXPECT_EQ(fmt::format("Skipping {}", ReaderPatch()), "Skipping p1|Reader 24.1");
}

TEST(PatchTest, OnlyTypeTwoIsAPatch) {
  const struct {
    int type;
    bool isPatch;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    Patch patch;
    patch.type = c.type;
    EXPECT_EQ(patch.IsPatch(), c.isPatch) << "type " << c.type;
  }
}

TEST(PatchTest, SignatureLookups) {
  Patch patch;
  EXPECT_TRUE(patch.GetSignatureIds().empty());
  EXPECT_FALSE(patch.FindSignatureBackgroundPatching(5)) << "no signatures";

  // Id 5 appears twice with different flags, so lookup order matters.
  patch.signatures = {{5, false}, {6, true}, {5, true}};
  // Ids come back in stored order, duplicates included.
  EXPECT_EQ(patch.GetSignatureIds(), (std::vector<std::int32_t>{5, 6, 5}));
  EXPECT_FALSE(patch.FindSignatureBackgroundPatching(5)) << "the first signature of an id decides";
  EXPECT_TRUE(patch.FindSignatureBackgroundPatching(6));
  EXPECT_FALSE(patch.FindSignatureBackgroundPatching(7)) << "no signature with the id";
}

TEST(PatchRulesTest, BuiltFromItsRulesInFieldOrder) {
  // Aggregate initialization follows declaration order: critical, recommended, then the value
  // returned by GetInstall.
  const PatchRules rules{1, 2, 3};
  EXPECT_EQ(rules.critical, 1);
  EXPECT_EQ(rules.recommended, 2);
  EXPECT_EQ(rules.GetInstall(), 3);
}

}  // namespace
}  // namespace halvo
