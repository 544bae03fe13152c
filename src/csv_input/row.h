#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "csv_input/csv_reader.h"
#include "csv_input/header.h"

namespace morv::csv_input {

// A row as the checks and the mapping see it: one entry per distinct header name, in the order
// of first occurrence, each holding a text or the absent value (a short record lacks it), plus
// the extras entry when the record has more values than the header has names. Holds views into
// the record (no allocation per field once its vector has grown), so the record must outlive it.
class Row {
 public:
  // Works on any record read under this header, not only the reader's latest.
  void assign(const CsvReader& reader, const Record& record) { assign(reader.header(), record); }
  void assign(const Header& header, const Record& record);

  // Distinct names, plus one when the extras entry is there.
  std::size_t entry_count() const { return header_->entry_count() + (has_extras() ? 1 : 0); }
  bool has_extras() const { return values_.size() > header_->names().size(); }
  // The surplus values (empty when there are none).
  std::vector<std::string_view> extras() const;

  // Entry `entry` of the header's distinct names: its value, nullopt when absent.
  std::optional<std::string_view> value_at(std::size_t entry) const {
    return field(header_->value_index(entry));
  }
  // The value at record position `index`; nullopt when the record is shorter.
  std::optional<std::string_view> field(std::size_t index) const {
    if (index >= values_.size()) return std::nullopt;
    return values_[index];
  }
  // nullopt when the value is absent or the header has no such name.
  std::optional<std::string_view> value(std::string_view name) const;
  std::size_t row_number() const { return row_number_; }
  const Header& header() const { return *header_; }

 private:
  const Header* header_ = nullptr;
  std::vector<std::string_view> values_;
  std::size_t row_number_ = 0;
};

}  // namespace morv::csv_input
