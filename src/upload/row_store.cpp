#include "upload/row_store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace morv::upload {

void RowStore::add(const csv_input::Record& record) {
  std::size_t bytes = 0;
  for (std::string_view field : record.fields) {
    if (field.size() > UINT32_MAX) throw std::length_error("a CSV field over 4 GiB");
    bytes += field.size();
  }
  // A row's bytes stay together in one block; a row larger than a block gets its own.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < bytes) {
    std::size_t capacity = std::max(BLOCK_SIZE, bytes);
    // Not zero-filled: pages are touched only as rows arrive.
    blocks_.push_back({std::unique_ptr<char[]>(new char[capacity]), capacity, 0});
  }
  Block& block = blocks_.back();
  Entry entry{static_cast<std::uint32_t>(blocks_.size() - 1),
              static_cast<std::uint32_t>(record.fields.size()), block.used, lengths_.size(),
              record.row_number};
  for (std::string_view field : record.fields) {
    if (!field.empty()) std::memcpy(block.data.get() + block.used, field.data(), field.size());
    block.used += field.size();
    lengths_.push_back(static_cast<std::uint32_t>(field.size()));
  }
  rows_.push_back(entry);
}

void RowStore::get(std::size_t index, csv_input::Record& record) const {
  const Entry& entry = rows_.at(index);
  const char* data = blocks_[entry.block].data.get();
  record.fields.clear();
  record.row_number = entry.row_number;
  std::size_t offset = entry.offset;
  for (std::uint32_t i = 0; i < entry.field_count; ++i) {
    std::uint32_t length = lengths_[entry.first_field + i];
    record.fields.emplace_back(data + offset, length);
    offset += length;
  }
}

RowStore::Ref RowStore::ref(std::size_t index) const {
  const Entry& entry = rows_.at(index);
  Ref ref{index, entry.row_number, {}};
  if (!sku_field_ || *sku_field_ >= entry.field_count) return ref;
  std::size_t offset = entry.offset;
  for (std::size_t i = 0; i < *sku_field_; ++i) offset += lengths_[entry.first_field + i];
  ref.sku = std::string_view(blocks_[entry.block].data.get() + offset,
                             lengths_[entry.first_field + *sku_field_]);
  return ref;
}

}  // namespace morv::upload
