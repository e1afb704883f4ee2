/*
 * For each table row, builds an install folder in a fresh TempFolder holding some bundle names as
 * regular files, as symlinks to a file outside the folder, or as symlinks to nothing. It then
 * checks that ca_bundle::FindIn returns the path of the first candidate name that resolves to an
 * existing file. When no name resolves, FindIn must return an empty path.
 */
#include "common/utility/ca_bundle.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

// One rule for every TLS client: the first name that exists, links followed.
TEST(CaBundleTest, TheBundleIsTheFirstNameThatExistsWithLinksFollowed) {
  struct Row {
    const char* why;
    std::vector<std::string> files;          // written as files
    std::vector<std::string> danglingLinks;  // links to nothing
    std::vector<std::string> links;          // links to a bundle outside the folder
    std::string expected;                    // empty: none found
  };
  const Row rows[] = {
      {"nothing there", {}, {}, {}, ""},
      {"the agent's name alone", {"keltormm-curl-ca-bundle.crt"}, {}, {}, "keltormm-curl-ca-bundle.crt"},
      {"both: curl's name first", {"keltormm-curl-ca-bundle.crt", "curl-ca-bundle.crt"}, {}, {}, "curl-ca-bundle.crt"},
      {"a link to a bundle elsewhere", {}, {}, {"curl-ca-bundle.crt"}, "curl-ca-bundle.crt"},
      {"a dangling link is no file", {"keltormm-curl-ca-bundle.crt"}, {"curl-ca-bundle.crt"}, {},
       "keltormm-curl-ca-bundle.crt"},
      {"only dangling links", {}, {"curl-ca-bundle.crt", "keltormm-curl-ca-bundle.crt"}, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::TempFolder temp;
    const auto folder = temp.Path() / "install";
    fs::create_directories(folder);
    const auto elsewhere = temp.Path() / "elsewhere.pem";
    // The outside target is written for every row, even rows that create no links.
    std::ofstream(elsewhere) << "pem";
    for (const auto& name : row.files) std::ofstream(folder / name) << "pem";
    // missing.pem is never created, so these links resolve to nothing.
    for (const auto& name : row.danglingLinks) fs::create_symlink(temp.Path() / "missing.pem", folder / name);
    for (const auto& name : row.links) fs::create_symlink(elsewhere, folder / name);
    // The expected value is the name inside the folder, not the link's target, so a followed link
    // is still reported under its own name.
    EXPECT_EQ(ca_bundle::FindIn(folder), row.expected.empty() ? fs::path() : folder / row.expected);
  }
  // An empty folder path must give an empty result.
  EXPECT_EQ(ca_bundle::FindIn(fs::path()), fs::path());
}

}  // namespace
}  // namespace halvo
