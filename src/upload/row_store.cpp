#include "upload/row_store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "base/leb128.h"
#include "csv_input/structural_scan.h"

namespace morv::upload {
namespace {

// The record's bytes without its line break: a record never ends in "\r" or "\n" otherwise
// (an unquoted value cannot hold one, a quoted one ends with its quote).
std::string_view without_line_break(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") {
    bytes.remove_suffix(2);
  } else if (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) {
    bytes.remove_suffix(1);
  }
  return bytes;
}

bool inside(std::string_view part, std::string_view whole) {
  const std::less_equal<const char*> not_after;
  return not_after(whole.data(), part.data()) &&
         not_after(part.data() + part.size(), whole.data() + whole.size());
}

}  // namespace

RowStore::RowStore(std::optional<std::size_t> sku_field, csv_input::Dialect dialect)
    : sku_field_(sku_field), splitter_(std::make_unique<csv_input::CsvReader>(dialect)) {}

RowStore::RowStore(RowStore&&) noexcept = default;
RowStore& RowStore::operator=(RowStore&&) noexcept = default;
RowStore::~RowStore() = default;

void RowStore::add(const csv_input::Record& record) {
  const std::string_view bytes = without_line_break(record.bytes);
  std::size_t sku_offset = 0;
  std::string_view sku;
  bool copied = false;
  if (sku_field_ && *sku_field_ < record.fields.size()) {
    sku = record.fields[*sku_field_];
    if (inside(sku, bytes)) {
      sku_offset = static_cast<std::size_t>(sku.data() - bytes.data());
    } else {
      // Its quotes were undone: the SKU is kept after the row's bytes.
      sku_offset = bytes.size();
      copied = true;
    }
  }
  // Row sizes and SKU places as LEB128 numbers: most take one byte.
  const std::size_t size = base::leb128_size(bytes.size()) + base::leb128_size(sku_offset) +
                           base::leb128_size(sku.size()) + bytes.size() + (copied ? sku.size() : 0);
  // A row stays in one chunk; a row larger than a chunk gets its own. The stop index may read
  // STOP_SLACK bytes past the last row of a chunk when it is split again.
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < size) {
    const std::size_t capacity = std::max(CHUNK_SIZE, size);
    // Not zero-filled: pages are touched only as rows arrive.
    chunks_.push_back(
        {std::unique_ptr<char[]>(new char[capacity + csv_input::STOP_SLACK]), capacity, 0});
  }
  Chunk& chunk = chunks_.back();
  if (count_ % ROWS_PER_MARK == 0) {
    marks_.push_back(
        {static_cast<std::uint32_t>(chunks_.size() - 1), static_cast<std::uint32_t>(chunk.used)});
  }
  char* at = chunk.data.get() + chunk.used;
  at = base::put_leb128(at, bytes.size());
  at = base::put_leb128(at, sku_offset);
  at = base::put_leb128(at, sku.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  if (copied && !sku.empty()) std::memcpy(at + bytes.size(), sku.data(), sku.size());
  chunk.used += size;
  if (count_ == 0 || record.row_number != last_row_number_ + 1) {
    runs_.emplace_back(count_, record.row_number);
  }
  last_row_number_ = record.row_number;
  ++count_;
}

RowStore::Entry RowStore::entry_at(const char* at) const {
  std::uint64_t size = 0, sku_offset = 0, sku_size = 0;
  at = base::get_leb128(at, size);
  at = base::get_leb128(at, sku_offset);
  at = base::get_leb128(at, sku_size);
  Entry entry;
  entry.bytes = at;
  entry.size = size;
  entry.sku = std::string_view(at + sku_offset, sku_size);
  entry.next = at + std::max(size, sku_offset + sku_size);
  return entry;
}

RowStore::Entry RowStore::find(std::size_t index, std::uint32_t* chunk_of) const {
  if (index >= count_) throw std::out_of_range("RowStore: no such row");
  const Mark& mark = marks_[index / ROWS_PER_MARK];
  std::uint32_t chunk = mark.chunk;
  const char* at = chunks_[chunk].data.get() + mark.offset;
  for (std::size_t steps = index % ROWS_PER_MARK;; --steps) {
    const Entry entry = entry_at(at);
    if (steps == 0) {
      if (chunk_of != nullptr) *chunk_of = chunk;
      return entry;
    }
    at = entry.next;
    // The chunk's last row: the next one opens the next chunk.
    if (at == chunks_[chunk].data.get() + chunks_[chunk].used) at = chunks_[++chunk].data.get();
  }
}

std::size_t RowStore::row_number_of(std::size_t index) const {
  auto run = std::upper_bound(runs_.begin(), runs_.end(), index,
                              [](std::size_t i, const auto& r) { return i < r.first; });
  --run;
  return run->second + (index - run->first);
}

void RowStore::get(std::size_t index, csv_input::Record& record) const {
  const Entry entry = find(index);
  if (entry.size == 0) {
    record.fields.clear();  // only a test's record has no bytes: a file's has at least one
  } else {
    splitter_->split(std::string_view(entry.bytes, entry.size), record.fields);
  }
  record.row_number = row_number_of(index);
}

RowStore::Ref RowStore::ref(std::size_t index) const {
  const Entry entry = find(index);
  return Ref{index, row_number_of(index), entry.sku};
}

std::size_t RowStore::memory_bytes() const {
  std::size_t bytes = marks_.capacity() * sizeof(Mark) + runs_.capacity() * sizeof runs_[0];
  for (const Chunk& chunk : chunks_) bytes += chunk.used;
  return bytes;
}

}  // namespace morv::upload
