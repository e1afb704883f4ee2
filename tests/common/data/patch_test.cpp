#include "common/data/patch.h"

#include <gtest/gtest.h>

#include "common/data/patch_records.h"

namespace halvo {
namespace {

TEST(PatchTest, LogFormIsIdTitleAndVersion) {
  const Patch patch{.id = "p1", .title = "Reader", .availableVersion = "24.1"};
  EXPECT_EQ(fmt::format("{}", patch), "p1|Reader 24.1");
}

}  // namespace
}  // namespace halvo
