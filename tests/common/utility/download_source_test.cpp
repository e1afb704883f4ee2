/*
 * Checks the text download_source::Name gives for each DownloadSource value, and the enum's
 * numeric values.
 */
#include "common/utility/download_source.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

// Values outside the two named enumerators, cast in from integers, give "unknown". The last two
// checks pin the enumerators at 0 and 1.
TEST(DownloadSourceTest, NamesBothSourcesAndUnknownForAnyOtherValue) {
  const struct {
    DownloadSource source;
    std::string_view name;
  } rows[] = {
      {DownloadSource::DirectDownload, "DirectDownload"},
      {DownloadSource::CacheNode, "CacheNode"},
      {static_cast<DownloadSource>(2), "unknown"},
      {static_cast<DownloadSource>(7), "unknown"},
      {static_cast<DownloadSource>(255), "unknown"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(download_source::Name(row.source), row.name) << static_cast<int>(row.source);
  }
  EXPECT_EQ(static_cast<int>(DownloadSource::DirectDownload), 0);
  EXPECT_EQ(static_cast<int>(DownloadSource::CacheNode), 1);
}

}  // namespace
}  // namespace halvo
