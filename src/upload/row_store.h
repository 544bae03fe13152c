#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "csv_input/csv_reader.h"
#include "csv_input/dialect.h"

namespace morv::upload {

// The rows still to post, held as the bytes the file gave them, so the store takes about the
// file's size: each row's record bytes (without its line break) packed into large chunks behind
// a few bytes that say how long it is and where its SKU is, the start of every 16th row, and
// the row numbers as runs. A row's fields are split again from its bytes when it is used, by
// the rules it was read with; its SKU is worked out once, when it is added (a SKU whose quotes
// had to be undone is kept beside the row's bytes). Chunks are never copied as the store grows,
// so the peak stays near the size of the data itself.
class RowStore {
 public:
  // A row as the runs hand it on: where it is in the store, its number as validation counts
  // rows, and its SKU (a view into the store; empty when the row lacks it).
  struct Ref {
    std::size_t index = 0;
    std::size_t row_number = 0;
    std::string_view sku;
  };

  // `sku_field`: the record position of the SKU (nullopt: the header has no SKU column);
  // `dialect`: the file's, which split its records.
  explicit RowStore(std::optional<std::size_t> sku_field = std::nullopt,
                    csv_input::Dialect dialect = {});
  RowStore(RowStore&&) noexcept;
  RowStore& operator=(RowStore&&) noexcept;
  ~RowStore();

  // Adds a record as the reader delivered it (fields views into its bytes, or, for a field
  // whose quotes were undone, elsewhere); row numbers must grow from one row to the next.
  void add(const csv_input::Record& record);
  std::size_t size() const { return count_; }
  // Rebuilds row `index` into `record` (its fields and row number); the views point into this
  // store, valid until the next get().
  void get(std::size_t index, csv_input::Record& record) const;
  // Row `index` without its fields.
  Ref ref(std::size_t index) const;
  // Bytes the rows take in their chunks (the rest of a chunk is reserved, not touched), and the
  // indexes.
  std::size_t memory_bytes() const;

 private:
  static constexpr std::size_t CHUNK_SIZE = 8 << 20;
  static constexpr std::size_t ROWS_PER_MARK = 16;

  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  // Where a row starts: its chunk and the offset in it.
  struct Mark {
    std::uint32_t chunk = 0;
    std::uint32_t offset = 0;
  };
  // A row as its chunk holds it.
  struct Entry {
    const char* bytes = nullptr;  // the record's
    std::size_t size = 0;
    std::string_view sku;
    const char* next = nullptr;  // where the next row of the chunk may start
  };

  Entry entry_at(const char* at) const;
  // The row `index`, found from the mark before it.
  Entry find(std::size_t index, std::uint32_t* chunk = nullptr) const;
  std::size_t row_number_of(std::size_t index) const;

  std::optional<std::size_t> sku_field_;
  std::vector<Chunk> chunks_;
  std::vector<Mark> marks_;  // of rows 0, ROWS_PER_MARK, 2 * ROWS_PER_MARK, ...
  // (first index, its row number) of each run of rows whose numbers follow one another.
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
  std::size_t count_ = 0;
  std::size_t last_row_number_ = 0;
  // Splits the stored bytes again; get() is const to its callers, the splitter's scratch is not.
  std::unique_ptr<csv_input::CsvReader> splitter_;
};

}  // namespace morv::upload
