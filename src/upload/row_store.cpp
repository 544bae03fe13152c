#include "upload/row_store.h"

#include <stdexcept>

namespace morv::upload {

void RowStore::add(const csv_input::Record& record) {
  Entry entry{bytes_.size(), lengths_.size(), static_cast<std::uint32_t>(record.fields.size()),
              static_cast<std::uint32_t>(record.row_number)};
  for (std::string_view field : record.fields) {
    if (field.size() > UINT32_MAX) throw std::length_error("a CSV field over 4 GiB");
    bytes_.append(field);
    lengths_.push_back(static_cast<std::uint32_t>(field.size()));
  }
  rows_.push_back(entry);
}

void RowStore::get(std::size_t index, csv_input::Record& record) const {
  const Entry& entry = rows_.at(index);
  record.fields.clear();
  record.row_number = entry.row_number;
  std::size_t offset = entry.offset;
  for (std::uint32_t i = 0; i < entry.field_count; ++i) {
    std::uint32_t length = lengths_[entry.first_field + i];
    record.fields.emplace_back(bytes_.data() + offset, length);
    offset += length;
  }
}

std::size_t RowStore::memory_bytes() const {
  return bytes_.capacity() + lengths_.capacity() * sizeof(std::uint32_t) +
         rows_.capacity() * sizeof(Entry);
}

}  // namespace morv::upload
