#include "csv_input/column_plan.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "csv_input/kiv.h"
#include "csv_input/lower_case.h"

namespace morv::csv_input {

namespace {

PlannedColumn plan_column(const std::string& name, std::size_t value_index) {
  PlannedColumn column;
  column.key = lower_case(name);
  column.value_index = value_index;
  column.is_kiv = is_kiv_field(name);
  if (!column.is_kiv) return column;
  column.kiv_valid = is_valid_kiv_field(name);
  auto parts = kiv_parts(name);
  if (parts.size() == 1 || parts.size() == 2) column.kiv_key = lower_case(parts[0]);
  if (parts.size() == 2) column.kiv_sub_key = lower_case(parts[1]);
  return column;
}

}  // namespace

ColumnPlan::ColumnPlan(const Header& header, const std::vector<std::string>& mandatory)
    : mandatory_fields_(mandatory) {
  const std::size_t entries = header.entry_count();
  columns_.reserve(entries);
  for (std::size_t entry = 0; entry < entries; ++entry) {
    columns_.push_back(plan_column(header.entry_name(entry), header.value_index(entry)));
  }
  for (const auto& field : mandatory_fields_) mandatory_entries_.push_back(header.find(field));
  sku_entry_ = header.find("sku");
  name_entry_ = header.find("name");
  kiv_fields_ = csv_input::kiv_fields(header.names());

  // kiv_data: the columns in header order (a repeated name counts at each occurrence, with the
  // value of its last one), each written as the mapping defines it: one part replaces whatever
  // the key holds; two parts turn a plain value (or nothing) under the key into a new empty map,
  // then set the sub-key. A key or sub-key written again keeps its first place.
  // The lookups hold views into columns_, complete by now: key → its slot, and per slot,
  // sub-key → its member.
  std::unordered_map<std::string_view, std::size_t> kiv_at;
  std::vector<std::unordered_map<std::string_view, std::size_t>> sub_at;
  const auto& names = header.names();
  for (std::size_t position = 0; position < names.size(); ++position) {
    if (!is_kiv_field(names[position])) continue;
    const PlannedColumn& column = columns_[header.entry_of(position)];
    if (!column.kiv_key) continue;  // more than two parts: not mapped
    auto [at, added] = kiv_at.try_emplace(*column.kiv_key, kiv_slots_.size());
    if (added) {
      kiv_slots_.push_back({*column.kiv_key, false, 0, {}});
      sub_at.emplace_back();
    }
    KivSlot& slot = kiv_slots_[at->second];
    auto& subs = sub_at[at->second];
    if (!column.kiv_sub_key) {
      slot.is_map = false;
      slot.value_index = column.value_index;
      slot.map.clear();
      subs.clear();
      continue;
    }
    slot.is_map = true;  // a plain value's map was emptied when it became plain
    auto [member, new_member] = subs.try_emplace(*column.kiv_sub_key, slot.map.size());
    if (new_member) {
      slot.map.push_back({*column.kiv_sub_key, column.value_index});
    } else {
      slot.map[member->second].value_index = column.value_index;
    }
  }

  // post_data: every other entry in entry order under its key, the later of two equal keys
  // giving the value in the earlier one's place; then no "image".
  std::unordered_map<std::string_view, std::size_t> post_at;
  post_at.reserve(columns_.size());
  post_slots_.reserve(columns_.size());
  for (const auto& column : columns_) {
    if (column.is_kiv) continue;
    auto [at, added] = post_at.try_emplace(column.key, post_slots_.size());
    if (added) {
      post_slots_.push_back({column.key, column.value_index});
    } else {
      post_slots_[at->second].value_index = column.value_index;
    }
  }
  if (auto image = post_at.find("image"); image != post_at.end()) {
    post_slots_.erase(post_slots_.begin() + static_cast<std::ptrdiff_t>(image->second));
  }
}

void ColumnPlan::set_decimal_comma(std::vector<DecimalColumn> columns) {
  decimal_comma_ = std::move(columns);
  decimal_comma_at_.clear();
  for (const DecimalColumn& column : decimal_comma_) {
    if (column.value_index >= decimal_comma_at_.size()) {
      decimal_comma_at_.resize(column.value_index + 1);
    }
    decimal_comma_at_[column.value_index] = true;
  }
}

}  // namespace morv::csv_input
