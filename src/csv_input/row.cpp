/*
 * Pairs a record's values with a header kept by pointer, so the header must outlive the row's use
 * too.
 */
#include "csv_input/row.h"

namespace morv::csv_input {

void Row::assign(const Header& header, const Record& record) {
  header_ = &header;
  values_.assign(record.fields.begin(), record.fields.end());
  row_number_ = record.row_number;
}

std::vector<std::string_view> Row::extras() const {
  std::size_t names = header_->names().size();
  // Without this return, a short record would put begin() + names past the end.
  if (values_.size() <= names) return {};
  return {values_.begin() + static_cast<std::ptrdiff_t>(names), values_.end()};
}

std::optional<std::string_view> Row::value(std::string_view name) const {
  auto entry = header_->find(name);
  if (!entry) return std::nullopt;
  return value_at(*entry);
}

}  // namespace morv::csv_input
