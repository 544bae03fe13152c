#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv::csv_input {

// The header names and what a row makes of them: each distinct name is one entry, placed where
// the name first occurs and taking its value from where it last occurs (a repeated name
// replaces the first one's value, in the first one's position).
class Header {
 public:
  Header() = default;
  explicit Header(std::vector<std::string> names);

  // All names in file order, repeats kept.
  const std::vector<std::string>& names() const { return names_; }
  // Distinct names, in order of first occurrence.
  std::size_t entry_count() const { return entries_.size(); }
  const std::string& entry_name(std::size_t entry) const { return names_[entries_[entry].first]; }
  // The record position a distinct name's value is taken from (its last occurrence).
  std::size_t value_index(std::size_t entry) const { return entries_[entry].last; }
  // The entry the name at record position `position` belongs to.
  std::size_t entry_of(std::size_t position) const { return entry_of_[position]; }
  // The entry of `name` (compared exactly); nullopt when the header has no such name.
  std::optional<std::size_t> find(std::string_view name) const;

 private:
  struct Entry {
    std::size_t first;
    std::size_t last;
  };
  std::vector<std::string> names_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> entry_of_;  // per name, in file order
  std::vector<std::size_t> sorted_;    // entry numbers ordered by name, for find()
};

}  // namespace morv::csv_input
