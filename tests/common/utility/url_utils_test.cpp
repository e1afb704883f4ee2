/*
 * Tests how a download file name is taken from a URL. UrlPathFileName cuts out the last path
 * element, and FileNameFromUrl keeps that name when it can be used, or else makes up a random hex
 * name with a fitting extension and logs one warning that says why. Random names are matched by
 * pattern, since their content changes with every call.
 */
#include "common/utility/url_utils.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/log_capture.h"

namespace halvo::url_utils {
namespace {

// The query and the fragment are cut before the path is split, backslashes count as separators,
// and a trailing separator gives "."; a bare host gives "" and a lone root gives "/". Percent
// escapes are not decoded.
TEST(UrlPathFileNameTest, TakesTheLastPathElementByWindowsRules) {
  const struct {
    const char* url;
    const char* name;
  } rows[] = {
      {"https://example.com/dir/setup.exe?x=/a.msi#/b.msi", "setup.exe"},
      {"https://example.com/dir\\sub\\setup.exe", "setup.exe"},
      {"https://example.com/dir/", "."},
      {"https://example.com/dir//", "."},
      {"https://example.com/", "/"},
      {"https://example.com", ""},
      {"https://example.com?file=setup.exe", ""},
      {"https://example.com#/setup.exe", ""},
      {"https://example.com/app%20setup.exe", "app%20setup.exe"},
      {"setup.exe", "setup.exe"},
      {"", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(UrlPathFileName(row.url), row.name) << row.url;
  }
}

// A redirect page name such as download.php or index.html wins even on a host that otherwise gets
// .msi, as the index.html row shows; a "latest-dmg" marker counts in the query as well as in the
// path, and names holding ':', '"' or a tab are refused like names without an extension.
TEST(FileNameFromUrlTest, KeepsUsableNamesAndMakesUpFittingOnesOtherwise) {
  // expected: the exact name, or "*.ext" for a random name with that extension.
  const struct {
    std::string url;
    std::string expected;
    std::string warning;  // empty: nothing logged
  } rows[] = {
      {"https://example.com/dir/setup.exe?lang=en#top", "setup.exe", ""},
      {"https://example.com/SETUP.HTML", "SETUP.HTML", ""},
      {"https://example.com/app%20setup.exe", "app%20setup.exe", ""},
      {"https://get.adobe.com/reader/download.php?os=win", "*.exe",
       "The URL https://get.adobe.com/reader/download.php?os=win belongs to adobe or iobit (file download.php) which use "
       "redirection. Using .exe"},
      {"https://calibre-ebook.com/dist/index.html", "*.exe",
       "The URL https://calibre-ebook.com/dist/index.html belongs to adobe or iobit (file index.html) which use "
       "redirection. Using .exe"},
      {"https://calibre-ebook.com/dist/win64", "*.msi",
       "The URL https://calibre-ebook.com/dist/win64 belongs to calibre or microsoft CMS (file win64) which do not "
       "contain the file. Using .msi"},
      {"https://query.prod.cms.rt.microsoft.com/cms/api/am/binary/RE4rtXr", "*.msi",
       "The URL https://query.prod.cms.rt.microsoft.com/cms/api/am/binary/RE4rtXr belongs to calibre or microsoft CMS "
       "(file RE4rtXr) which do not contain the file. Using .msi"},
      {"https://example.com/latest-dmg/setup.exe", "*.dmg",
       "The URL https://example.com/latest-dmg/setup.exe belongs to goto or firefox for macOS (file setup.exe) which do "
       "not contain the file. Using .dmg"},
      {"https://example.com/setup.exe?channel=latest-dmg", "*.dmg",
       "The URL https://example.com/setup.exe?channel=latest-dmg belongs to goto or firefox for macOS (file setup.exe) "
       "which do not contain the file. Using .dmg"},
      {"https://download.mozilla.org/?product=firefox-latest&os=osx&lang=en-US", "*.dmg",
       "The URL https://download.mozilla.org/?product=firefox-latest&os=osx&lang=en-US belongs to goto or firefox for "
       "macOS (file /) which do not contain the file. Using .dmg"},
      {"https://update.code.visualstudio.com/latest/darwin-universal/stable", "*.zip",
       "The URL https://update.code.visualstudio.com/latest/darwin-universal/stable belongs to visual studio for macOS "
       "(file stable) which do not contain the file. Using .zip"},
      {"https://update.code.visualstudio.com/latest/win32-x64-user/stable", "*.exe",
       "The URL https://update.code.visualstudio.com/latest/win32-x64-user/stable contains an invalid filename stable. "
       "Using .exe"},
      {"https://example.com/download", "*.exe",
       "The URL https://example.com/download contains an invalid filename download. Using .exe"},
      {"https://example.com/dir/", "*.exe", "The URL https://example.com/dir/ contains an invalid filename .. Using .exe"},
      {"https://example.com/", "*.exe", "The URL https://example.com/ contains an invalid filename /. Using .exe"},
      {"https://example.com/set:up.exe", "*.exe",
       "The URL https://example.com/set:up.exe contains an invalid filename set:up.exe. Using .exe"},
      {"https://example.com/set\"up.exe", "*.exe",
       "The URL https://example.com/set\"up.exe contains an invalid filename set\"up.exe. Using .exe"},
      {"https://example.com/set\tup.exe", "*.exe",
       "The URL https://example.com/set\tup.exe contains an invalid filename set\tup.exe. Using .exe"},
      {"https://example.com", "*.exe", "The URL https://example.com does not contain an actual filename. Using .exe"},
      {"https://example.com?file=setup.exe", "*.exe",
       "The URL https://example.com?file=setup.exe does not contain an actual filename. Using .exe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    test::LogCapture log;
    const auto name = FileNameFromUrl(row.url);
    // A leading "*" marks a random name: the rest is the extension, escaped with a backslash so
    // that its dot matches only a dot.
    if (row.expected.starts_with("*")) {
      const std::regex random("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\\" + row.expected.substr(1));
      EXPECT_TRUE(std::regex_match(name, random)) << name;
    } else {
      EXPECT_EQ(name, row.expected);
    }
    if (row.warning.empty()) {
      // Names kept as they are must log nothing at all.
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_EQ(log.Count(row.warning), 1) << log.Text();
      // The warning text appears once and there is exactly one warning line, so no rule logs twice
      // for one URL.
      EXPECT_EQ(log.Count(" W "), 1) << "one warning line: " << log.Text();
    }
  }
}

TEST(FileNameFromUrlTest, RandomNamesDoNotRepeat) {
  // Each call makes a fresh random name, so the same URL does not give the same name twice.
  EXPECT_NE(FileNameFromUrl("https://example.com/download"), FileNameFromUrl("https://example.com/download"));
}

}  // namespace
}  // namespace halvo::url_utils
