#include "upload/row_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv_input/input_file.h"
#include "scratch.h"

namespace morv::upload {
namespace {

using Fields = std::vector<std::string>;

struct Read {
  std::vector<Fields> rows;
  std::vector<std::size_t> numbers;
};

// Every row of `content` as the reader gives it, and, in `store`, the rows `keep` accepts.
Read read_into(RowStore& store, const std::string& content, csv_input::Dialect dialect,
               const std::function<bool(std::size_t)>& keep = {}) {
  morv::testing::ScratchFile file("rows.csv", content);
  auto input = csv_input::InputFile::open(file.path());
  csv_input::CsvReader reader(*input, dialect);
  reader.read_header();
  Read kept;
  csv_input::Record record;
  while (reader.next(record)) {
    if (keep && !keep(record.row_number)) continue;
    kept.rows.emplace_back(record.fields.begin(), record.fields.end());
    kept.numbers.push_back(record.row_number);
    store.add(record);
  }
  return kept;
}

// Rows come back field for field as the reader gave them, wherever the file's quoting, line
// breaks and dialect put their values, and each SKU without splitting its row: a plain one as a
// view into the row's bytes, one whose quotes were undone from its copy.
TEST(RowStore, RowsComeBackAsTheReaderGaveThem) {
  struct Case {
    const char* name;
    csv_input::Dialect dialect;
    std::string content;
    std::vector<std::string> skus;
  } cases[] = {
      {"plain, CRLF, no final line break",
       {',', '"', false},
       "name,sku,x\r\nChair,A1,1\r\nLamp,B2,\r\nSofa,C3,3",
       {"A1", "B2", "C3"}},
      {"quoted values, doubled quotes, line breaks inside, text after a closing quote",
       {',', '"', false},
       "name,sku,x\n\"Oak, large\",\"A\"\"1\",\"two\r\nlines\"\n\"9\"\" x\"y,\"B2\",\"\"\n"
       "Lamp,\"\",z\r",
       {"A\"1", "B2", ""}},
      {"a short row lacks its SKU, a long one keeps its surplus",
       {';', '\'', true},
       "name;sku\nChair\nLamp; 'B;2'; 'x'''\n",
       {"", "B;2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowStore store(1, c.dialect);
    const Read read = read_into(store, c.content, c.dialect);
    ASSERT_EQ(store.size(), read.rows.size());
    csv_input::Record back;
    for (std::size_t i = 0; i < store.size(); ++i) {
      SCOPED_TRACE(i);
      store.get(i, back);
      EXPECT_EQ(Fields(back.fields.begin(), back.fields.end()), read.rows[i]);
      EXPECT_EQ(back.row_number, read.numbers[i]);
      const RowStore::Ref ref = store.ref(i);
      EXPECT_EQ(ref.index, i);
      EXPECT_EQ(ref.row_number, read.numbers[i]);
      EXPECT_EQ(ref.sku, c.skus[i]);
    }
  }
}

// Rows left out keep the numbers of the rest; rows over many chunks (and one larger than a
// chunk) are found by index, in any order.
TEST(RowStore, ManyRowsAcrossChunksWithRowsLeftOut) {
  std::string content = "sku,filler\n";
  const std::string filler(1000, 'f');
  for (int i = 0; i < 20000; ++i) {
    content += "S" + std::to_string(i) + "," + (i == 9000 ? std::string(9 << 20, 'x') : filler);
    content += i % 7 == 0 ? "\r\n" : "\n";
  }
  RowStore store(0);
  // Rows 3-5 and every row number that ends in 9 are left out, as logged rows are.
  const Read read = read_into(
      store, content, {}, [](std::size_t row) { return (row < 3 || row > 5) && row % 10 != 9; });
  ASSERT_EQ(store.size(), read.rows.size());
  csv_input::Record back;
  for (std::size_t i :
       {std::size_t{17000}, std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{8099},
        std::size_t{8100}, std::size_t{8101}, std::size_t{15}, std::size_t{16}, store.size() - 1}) {
    SCOPED_TRACE(i);
    store.get(i, back);
    EXPECT_EQ(Fields(back.fields.begin(), back.fields.end()), read.rows[i]);
    EXPECT_EQ(back.row_number, read.numbers[i]);
    EXPECT_EQ(store.ref(i).sku, read.rows[i][0]);
  }
  EXPECT_THROW(store.ref(store.size()), std::out_of_range);
  // About the file's bytes: no copy of each field beside a length per field.
  EXPECT_LT(store.memory_bytes(), content.size() + (content.size() >> 3));
}

}  // namespace
}  // namespace morv::upload
