#include "csv_input/sku_set.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace morv::csv_input {

namespace {

// 64 GB of SKU text at most; 28 bits of each hash kept beside the offset.
constexpr int TAG_SHIFT = 36;
constexpr std::uint64_t OFFSET_MASK = (std::uint64_t{1} << TAG_SHIFT) - 1;
// Up to this many slots the home slot comes from the tag alone, so growing needs no rehash.
constexpr std::size_t TAG_INDEXED_SLOTS = std::size_t{1} << (64 - TAG_SHIFT);

std::uint64_t tag_of(std::uint64_t hash) { return hash & ~OFFSET_MASK; }

}  // namespace

SkuSet::SkuSet() : slots_(1024, 0) {}

std::uint64_t SkuSet::hash(std::string_view sku) { return std::hash<std::string_view>{}(sku); }

std::size_t SkuSet::home(std::uint64_t hash) const {
  std::size_t mask = slots_.size() - 1;
  if (slots_.size() <= TAG_INDEXED_SLOTS) return static_cast<std::size_t>(hash >> TAG_SHIFT) & mask;
  return static_cast<std::size_t>(hash) & mask;
}

void SkuSet::prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[home(hash)]); }

std::string_view SkuSet::text_at(std::uint64_t offset) const {
  std::uint32_t size;
  std::memcpy(&size, arena_.data() + offset, sizeof size);
  return {arena_.data() + offset + sizeof size, size};
}

bool SkuSet::insert(std::optional<std::string_view> sku, std::uint64_t hash) {
  if (!sku) {
    bool added = !has_absent_;
    has_absent_ = true;
    return added;
  }
  std::uint64_t tag = tag_of(hash);
  std::size_t mask = slots_.size() - 1;
  std::size_t i = home(hash);
  for (;; i = (i + 1) & mask) {
    std::uint64_t slot = slots_[i];
    if (slot == 0) break;
    if ((slot & ~OFFSET_MASK) == tag && text_at((slot & OFFSET_MASK) - 1) == *sku) return false;
  }
  std::uint64_t offset = arena_.size();
  if (offset >= OFFSET_MASK) throw std::length_error("too many SKUs");
  auto size = static_cast<std::uint32_t>(sku->size());
  arena_.resize(arena_.size() + sizeof size + sku->size());
  std::memcpy(arena_.data() + offset, &size, sizeof size);
  if (!sku->empty()) std::memcpy(arena_.data() + offset + sizeof size, sku->data(), sku->size());
  slots_[i] = tag | (offset + 1);
  // Half full at most, so probes stay short.
  if (++count_ * 2 > slots_.size()) grow();
  return true;
}

void SkuSet::grow() {
  std::vector<std::uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  std::size_t mask = slots_.size() - 1;
  const bool tag_indexed = slots_.size() <= TAG_INDEXED_SLOTS;
  for (std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::uint64_t hash = tag_indexed ? slot : this->hash(text_at((slot & OFFSET_MASK) - 1));
    std::size_t i = home(hash);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::size_t SkuSet::memory_bytes() const {
  return arena_.capacity() + slots_.capacity() * sizeof(std::uint64_t);
}

}  // namespace morv::csv_input
