#include "csv_input/sku_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The first repeat switches the set to comparing texts; it keeps every member through later
// growth, whatever size it started with.
TEST(SkuSet, RepeatsAreFoundBeforeAndAfterTheFirstOne) {
  for (std::uint64_t input_bytes :
       {std::uint64_t{0}, std::uint64_t{1} << 20, std::uint64_t{1} << 26}) {
    SCOPED_TRACE(input_bytes);
    SkuSet seen(input_bytes);
    const int first = 1000, total = 50000;
    for (int i = 0; i < first; ++i) ASSERT_TRUE(seen.insert("A-" + std::to_string(i))) << i;
    EXPECT_FALSE(seen.insert(std::string_view("A-5")));
    for (int i = first; i < total; ++i) ASSERT_TRUE(seen.insert("A-" + std::to_string(i))) << i;
    for (int i = 0; i < total; ++i) ASSERT_FALSE(seen.insert("A-" + std::to_string(i))) << i;
    EXPECT_TRUE(seen.insert(std::string_view("A-")));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(total) + 1);
  }
}

// A table sized from the file's size takes the SKUs of rows of 128 bytes without being rebuilt,
// also when the estimate is no power of two (a table rounded down was rebuilt half way).
TEST(SkuSet, SizedUpFrontForTheWholeFile) {
  for (std::uint64_t input_bytes :
       {std::uint64_t{1'000'000}, std::uint64_t{1} << 24, std::uint64_t{100'000'000}}) {
    SCOPED_TRACE(input_bytes);
    SkuSet seen(input_bytes);
    const std::size_t slots = seen.slot_count();
    EXPECT_GE(slots, input_bytes / 64);
    EXPECT_EQ(slots & (slots - 1), 0u) << "a power of two";
    const std::uint64_t rows = input_bytes / 128;
    for (std::uint64_t i = 0; i < rows; ++i) {
      ASSERT_TRUE(seen.insert("S-" + std::to_string(i))) << i;
    }
    EXPECT_EQ(seen.slot_count(), slots);
  }
}

// A SKU's length is one byte in the arena up to 254, five bytes from 255 on: texts on both
// sides of that edge, and far past it, are compared exactly once the set compares texts (and
// kept through its growth).
TEST(SkuSet, TextsOfEveryLengthStayExact) {
  SkuSet seen;
  std::vector<std::string> skus;
  for (std::size_t length : {1u, 253u, 254u, 255u, 256u, 300u, 70000u}) {
    for (char last : {'a', 'b'}) skus.push_back(std::string(length - 1, 'x') + last);
  }
  for (const std::string& sku : skus) ASSERT_TRUE(seen.insert(sku)) << sku.size();
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(seen.insert("G-" + std::to_string(i)));
  for (const std::string& sku : skus) EXPECT_FALSE(seen.insert(sku)) << sku.size();
  for (const std::string& sku : skus) EXPECT_TRUE(seen.insert(sku + "c")) << sku.size();
  EXPECT_EQ(seen.size(), 2 * skus.size() + 5000);
}

// An arena big enough to have its pages faulted in ahead of the texts (by a thread of its own)
// keeps every text through a growth that moves it while that goes on.
TEST(SkuSet, ALargeArenaKeepsItsTextsThroughGrowth) {
  SkuSet seen(std::uint64_t{1} << 28);  // a 32 MiB arena to start with
  const std::size_t before = seen.memory_bytes();
  std::vector<std::string> skus;
  for (int i = 0; i < 600; ++i) skus.push_back(std::to_string(i) + std::string(70000, 'y'));
  for (const std::string& sku : skus) ASSERT_TRUE(seen.insert(sku));
  EXPECT_GT(seen.memory_bytes(), before) << "the arena grew";
  for (const std::string& sku : skus) EXPECT_FALSE(seen.insert(sku));
  EXPECT_TRUE(seen.insert(skus[0] + "z"));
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
