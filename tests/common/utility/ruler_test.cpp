#include "common/utility/ruler.h"

#include <gtest/gtest.h>

#include "common/data/patch_types.h"

namespace halvo {
namespace {

TEST(RulerDecision, InstallersForAbsentProductsPatchesForPresentOnes) {
  const auto ruler = ruler::MakeRuler();
  const struct Row {
    int presence;
    int type;
    int defaultState;
    int expected;
  } rows[] = {
      {1, 1, 2, 3}, {1, 2, 2, 2}, {1, 2, 1, 1}, {1, 7, 2, 2},
      {2, 2, 1, 3}, {0, 2, 2, 3}, {2, 1, 2, 2}, {2, 9, 1, 1},
  };
  for (const auto& row : rows) {
    Patch patch;
    patch.type = row.type;
    EXPECT_EQ(ruler->Apply(patch, row.presence, row.defaultState), row.expected)
        << "presence " << row.presence << " type " << row.type;
  }
}

}  // namespace
}  // namespace halvo
