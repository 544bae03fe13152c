#include "csv_input/sku_set.h"

#include <gtest/gtest.h>

#include <string>

namespace morv::csv_input {
namespace {

// Enough SKUs to grow the table many times; every one is found again afterwards, and texts that
// differ only in case, spacing or a prefix stay apart.
TEST(SkuSet, FindsEveryMemberAfterGrowing) {
  SkuSet seen;
  const int count = 200000;
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(seen.insert("SKU-" + std::to_string(i))) << i;
  }
  for (int i = 0; i < count; i += 7) {
    ASSERT_FALSE(seen.insert("SKU-" + std::to_string(i))) << i;
  }
  EXPECT_TRUE(seen.insert("sku-1"));
  EXPECT_TRUE(seen.insert(" SKU-1"));
  EXPECT_TRUE(seen.insert("SKU-"));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count) + 3);
}

TEST(SkuSet, AbsentAndEmptyAreDifferentMembers) {
  SkuSet seen;
  EXPECT_TRUE(seen.insert(std::string_view()));
  EXPECT_TRUE(seen.insert(std::nullopt));
  EXPECT_FALSE(seen.insert(std::nullopt));
  EXPECT_FALSE(seen.insert(std::string_view("")));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace morv::csv_input
