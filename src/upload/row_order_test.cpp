#include "upload/row_order.h"

#include <gtest/gtest.h>

#include <vector>

namespace morv::upload {
namespace {

// Indexed and walked, an order gives back what was pushed, however its runs fall: one long
// run, runs broken by rows left out, rows out of file order, a row twice.
TEST(RowOrder, GivesBackWhatWasPushed) {
  const std::vector<std::vector<std::size_t>> cases = {
      {}, {7}, {0, 1, 2, 3, 4}, {0, 1, 3, 4, 9, 10, 11}, {5, 4, 3, 10, 11, 0}, {2, 2, 3, 3},
  };
  for (const auto& indexes : cases) {
    SCOPED_TRACE(::testing::PrintToString(indexes));
    RowOrder order;
    for (std::size_t index : indexes) order.push_back(index);
    ASSERT_EQ(order.size(), indexes.size());
    EXPECT_EQ(order.empty(), indexes.empty());
    std::vector<std::size_t> walked;
    for (std::size_t index : order) walked.push_back(index);
    EXPECT_EQ(walked, indexes);
    for (std::size_t position = indexes.size(); position-- > 0;) {
      EXPECT_EQ(order[position], indexes[position]);
    }
  }
}

}  // namespace
}  // namespace morv::upload
