#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_input/header.h"
#include "csv_input/row.h"

namespace morv::csv_input {

// Columns every file must have, tested in this order.
inline const std::vector<std::string> MANDATORY_FIELDS{"sku", "name"};
// The columns a file of updates only needs (no product is created from it).
inline const std::vector<std::string> SKU_ONLY{"sku"};

// What one distinct header name (an entry of the Header) stands for.
struct PlannedColumn {
  std::string key;              // the name lower-cased: its key in post_data
  std::size_t value_index = 0;  // the record position its value is taken from
  bool is_kiv = false;          // an extra-content column ("kiv:", lower case only)
  bool kiv_valid = false;       // one or two parts, the first not empty
  // The lower-cased first part of a kiv column of one or two parts; nullopt for a kiv column of
  // more parts (never mapped) and for every other column.
  std::optional<std::string> kiv_key;
  std::optional<std::string> kiv_sub_key;  // the lower-cased second part, when there are two
};

// Everything a row's mapping needs from the header, worked out once per file: each column's
// lower-cased key and kind, the mandatory columns, and the exact members of the two documents
// in their final order, each with the record position its value comes from. Collisions are
// settled here with the rules of the mapping (see map_row), so filling a row's documents needs
// no lookup. Does not refer to the header after construction.
class ColumnPlan {
 public:
  // One member of a document: its key and the record position of its value.
  struct Slot {
    std::string key;
    std::size_t value_index = 0;
  };
  // One member of kiv_data: a plain value (`value_index`) or a map (`map`, possibly empty).
  struct KivSlot {
    std::string key;
    bool is_map = false;
    std::size_t value_index = 0;
    std::vector<Slot> map;
  };

  // The plan of an empty header.
  ColumnPlan() = default;
  // `mandatory`: the columns the header must have and every row must fill, tested in that
  // order (MANDATORY_FIELDS, or SKU_ONLY).
  explicit ColumnPlan(const Header& header,
                      const std::vector<std::string>& mandatory = MANDATORY_FIELDS);

  // One per entry of the header, in entry order.
  std::size_t column_count() const { return columns_.size(); }
  const PlannedColumn& column(std::size_t entry) const { return columns_[entry]; }

  // The mandatory columns, and the entry of each (compared exactly), in that order; nullopt
  // when the header lacks it.
  const std::vector<std::string>& mandatory_fields() const { return mandatory_fields_; }
  const std::vector<std::optional<std::size_t>>& mandatory_entries() const {
    return mandatory_entries_;
  }
  std::optional<std::size_t> sku_entry() const { return sku_entry_; }
  std::optional<std::size_t> name_entry() const { return name_entry_; }
  // The SKU of a row read under this plan's header: nullopt when the row lacks the value or the
  // header has no "sku" column. Every place that needs a row's SKU asks here.
  std::optional<std::string_view> sku_of(const Row& row) const {
    if (!sku_entry_) return std::nullopt;
    return row.value_at(*sku_entry_);
  }

  // The record position a row's SKU is read from; nullopt when the header has no "sku" column.
  std::optional<std::size_t> sku_field() const {
    if (!sku_entry_) return std::nullopt;
    return columns_[*sku_entry_].value_index;
  }

  // The extra-content column names, in header order (repeats kept).
  const std::vector<std::string>& kiv_fields() const { return kiv_fields_; }

  // A column whose cells are numbers written with a decimal comma (--decimal-comma): the record
  // position its value is taken from, and its name in the header.
  struct DecimalColumn {
    std::size_t value_index = 0;
    std::string name;
  };
  // Marks those columns: the row check refuses a cell that is not such a number, and the
  // mapping sends each in decimal_point_form().
  void set_decimal_comma(std::vector<DecimalColumn> columns);
  const std::vector<DecimalColumn>& decimal_comma() const { return decimal_comma_; }
  bool decimal_comma_at(std::size_t value_index) const {
    return value_index < decimal_comma_at_.size() && decimal_comma_at_[value_index];
  }

  // The members of post_data and kiv_data, in document order, keys distinct.
  const std::vector<Slot>& post_slots() const { return post_slots_; }
  const std::vector<KivSlot>& kiv_slots() const { return kiv_slots_; }

 private:
  std::vector<PlannedColumn> columns_;
  std::vector<std::string> mandatory_fields_ = MANDATORY_FIELDS;
  std::vector<std::optional<std::size_t>> mandatory_entries_;
  std::optional<std::size_t> sku_entry_;
  std::optional<std::size_t> name_entry_;
  std::vector<std::string> kiv_fields_;
  std::vector<Slot> post_slots_;
  std::vector<KivSlot> kiv_slots_;
  std::vector<DecimalColumn> decimal_comma_;
  std::vector<bool> decimal_comma_at_;  // by record position
};

}  // namespace morv::csv_input
