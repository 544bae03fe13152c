#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv_input/csv_reader.h"

namespace morv::upload {

// The rows still to post, held compactly: every field's bytes in one buffer and one 32-bit
// length per field, instead of a map (and a heap block) per row.
class RowStore {
 public:
  void add(const csv_input::Record& record);
  std::size_t size() const { return rows_.size(); }
  // Rebuilds row `index` into `record`; its views point into this store.
  void get(std::size_t index, csv_input::Record& record) const;
  std::size_t memory_bytes() const;

 private:
  struct Entry {
    std::uint64_t offset;       // first byte in bytes_
    std::uint64_t first_field;  // first length in lengths_
    std::uint32_t field_count;
    std::uint32_t row_number;
  };
  std::string bytes_;
  std::vector<std::uint32_t> lengths_;
  std::vector<Entry> rows_;
};

}  // namespace morv::upload
