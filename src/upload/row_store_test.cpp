#include "upload/row_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::upload {
namespace {

csv_input::Record record_of(const std::vector<std::string>& fields, std::size_t row_number) {
  csv_input::Record record;
  for (const auto& f : fields) record.fields.emplace_back(f);
  record.row_number = row_number;
  return record;
}

// A row's SKU comes back without its other fields; a row too short to hold it has none.
TEST(RowStore, RefsNameTheRowAndItsSku) {
  RowStore store(1);
  store.add(record_of({"Chair", "A1", "x"}, 2));
  store.add(record_of({"Lamp"}, 5));
  store.add(record_of({"", "B2"}, 9));
  EXPECT_EQ(store.ref(0).sku, "A1");
  EXPECT_EQ(store.ref(0).row_number, 2u);
  EXPECT_EQ(store.ref(1).sku, "");
  EXPECT_EQ(store.ref(2).sku, "B2");
  EXPECT_EQ(store.ref(2).index, 2u);
}

TEST(RowStore, RowsComeBackAsTheyWereAdded) {
  const std::string big(9 << 20, 'x');  // larger than a block
  const std::vector<std::vector<std::string>> rows = {
      {"A1", "Chair", "", "kiv"},
      {},
      {"", ""},
      {"B2", big, "tail"},
      {"C3", std::string("nul\0inside", 10)},
  };
  RowStore store;
  for (std::size_t i = 0; i < rows.size(); ++i) store.add(record_of(rows[i], i + 1));
  // The source strings could be gone by now: the store holds copies.
  ASSERT_EQ(store.size(), rows.size());
  csv_input::Record back;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    store.get(i, back);
    EXPECT_EQ(back.row_number, i + 1);
    ASSERT_EQ(back.fields.size(), rows[i].size());
    for (std::size_t f = 0; f < rows[i].size(); ++f) EXPECT_EQ(back.fields[f], rows[i][f]);
  }
}

TEST(RowStore, ManyRowsAcrossBlocks) {
  RowStore store;
  const std::string filler(1000, 'f');
  for (int i = 0; i < 20000; ++i)
    store.add(record_of({"S" + std::to_string(i), filler}, static_cast<std::size_t>(i)));
  csv_input::Record back;
  for (int i : {0, 8387, 8388, 19999}) {
    store.get(static_cast<std::size_t>(i), back);
    EXPECT_EQ(back.fields[0], "S" + std::to_string(i));
    EXPECT_EQ(back.fields[1], filler);
  }
}

}  // namespace
}  // namespace morv::upload
