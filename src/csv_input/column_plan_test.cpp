#include "csv_input/column_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::csv_input {
namespace {

// What validation reads from the plan: each entry's key and kind, where its value comes from,
// the mandatory columns and the kiv names. (The documents' shape is proven through map_row.)
TEST(ColumnPlan, ColumnsOfAHeader) {
  Header header({"Name", "sku", "kiv:Link:EN", "name", "kiv:", "sku", "kiv:a:b:c", "KIV:x"});
  ColumnPlan plan(header);
  ASSERT_EQ(plan.column_count(), 7u);

  struct Expected {
    std::size_t entry;
    const char* key;
    std::size_t value_index;
    bool is_kiv;
    bool kiv_valid;
    std::optional<std::string> kiv_key;
    std::optional<std::string> kiv_sub_key;
  } expected[] = {
      {0, "name", 0, false, false, std::nullopt, std::nullopt},
      {1, "sku", 5, false, false, std::nullopt, std::nullopt},  // value of the last "sku"
      {2, "kiv:link:en", 2, true, true, "link", "en"},
      {3, "name", 3, false, false, std::nullopt, std::nullopt},
      {4, "kiv:", 4, true, false, "", std::nullopt},
      {5, "kiv:a:b:c", 6, true, false, std::nullopt, std::nullopt},
      {6, "kiv:x", 7, false, false, std::nullopt, std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.entry);
    const PlannedColumn& column = plan.column(e.entry);
    EXPECT_EQ(column.key, e.key);
    EXPECT_EQ(column.value_index, e.value_index);
    EXPECT_EQ(column.is_kiv, e.is_kiv);
    EXPECT_EQ(column.kiv_valid, e.kiv_valid);
    EXPECT_EQ(column.kiv_key, e.kiv_key);
    EXPECT_EQ(column.kiv_sub_key, e.kiv_sub_key);
  }
  EXPECT_EQ(plan.sku_entry(), 1u);
  EXPECT_EQ(plan.name_entry(), 3u);  // compared exactly: "Name" is another column
  EXPECT_EQ(plan.mandatory_entries(),
            (std::vector<std::optional<std::size_t>>{std::size_t{1}, std::size_t{3}}));
  EXPECT_EQ(plan.kiv_fields(), (std::vector<std::string>{"kiv:Link:EN", "kiv:", "kiv:a:b:c"}));
}

TEST(ColumnPlan, MissingMandatoryColumns) {
  ColumnPlan plan(Header({"SKU", "title"}));
  EXPECT_EQ(plan.sku_entry(), std::nullopt);
  EXPECT_EQ(plan.name_entry(), std::nullopt);
  EXPECT_EQ(plan.mandatory_entries(),
            (std::vector<std::optional<std::size_t>>{std::nullopt, std::nullopt}));
  ColumnPlan empty;
  EXPECT_EQ(empty.column_count(), 0u);
  EXPECT_TRUE(empty.post_slots().empty());
}

}  // namespace
}  // namespace morv::csv_input
