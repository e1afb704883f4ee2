#include "common/data/patch_types.h"

#include <gtest/gtest.h>

namespace halvo {
namespace {

TEST(PatchTypesTest, EnumerationsFormatByName) {
  EXPECT_EQ(fmt::format("{} {} {}", Architecture::X64, Impact::Critical, PatchType::Patch), "X64 critical patch");
}

}  // namespace
}  // namespace halvo
