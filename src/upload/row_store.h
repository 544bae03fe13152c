#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "csv_input/csv_reader.h"

namespace morv::upload {

// The rows still to post, held compactly: field bytes packed into large blocks and one 32-bit
// length per field, instead of a map (and a heap block) per row. Blocks and deques grow without
// ever copying what they hold, so the peak stays near the size of the data itself (a doubling
// buffer would briefly hold the old and the new copy).
class RowStore {
 public:
  // A row as the runs hand it on: where it is in the store, its number as validation counts
  // rows, and its SKU (a view into the store; empty when the row lacks it).
  struct Ref {
    std::size_t index = 0;
    std::size_t row_number = 0;
    std::string_view sku;
  };

  // `sku_field`: the record position of the SKU (nullopt: the header has no SKU column).
  explicit RowStore(std::optional<std::size_t> sku_field = std::nullopt) : sku_field_(sku_field) {}

  void add(const csv_input::Record& record);
  std::size_t size() const { return rows_.size(); }
  // Rebuilds row `index` into `record`; its views point into this store.
  void get(std::size_t index, csv_input::Record& record) const;
  // Row `index` without its fields.
  Ref ref(std::size_t index) const;

 private:
  static constexpr std::size_t BLOCK_SIZE = 8 << 20;

  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t capacity;
    std::size_t used;
  };
  struct Entry {
    std::uint32_t block;
    std::uint32_t field_count;
    std::uint64_t offset;       // first byte in the block
    std::uint64_t first_field;  // first length in lengths_
    std::uint64_t row_number;
  };
  std::optional<std::size_t> sku_field_;
  std::vector<Block> blocks_;
  std::deque<std::uint32_t> lengths_;
  std::deque<Entry> rows_;
};

}  // namespace morv::upload
