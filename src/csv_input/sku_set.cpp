#include "csv_input/sku_set.h"

#include <cstring>
#include <functional>

namespace morv::csv_input {

namespace {

constexpr std::uint64_t OFFSET_MASK = (std::uint64_t{1} << 40) - 1;

std::uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::uint64_t tag_of(std::uint64_t hash) { return hash >> 40 << 40; }

}  // namespace

SkuSet::SkuSet() : slots_(1024, 0) {}

std::string_view SkuSet::text_at(std::uint64_t offset) const {
  std::uint32_t size;
  std::memcpy(&size, arena_.data() + offset, sizeof size);
  return {arena_.data() + offset + sizeof size, size};
}

bool SkuSet::insert(std::optional<std::string_view> sku) {
  if (!sku) {
    bool added = !has_absent_;
    has_absent_ = true;
    return added;
  }
  std::uint64_t hash = hash_of(*sku);
  std::uint64_t tag = tag_of(hash);
  std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    std::uint64_t slot = slots_[i];
    if (slot == 0) break;
    if ((slot & ~OFFSET_MASK) == tag && text_at((slot & OFFSET_MASK) - 1) == *sku) return false;
  }
  std::uint64_t offset = arena_.size();
  auto size = static_cast<std::uint32_t>(sku->size());
  arena_.resize(arena_.size() + sizeof size + sku->size());
  std::memcpy(arena_.data() + offset, &size, sizeof size);
  std::memcpy(arena_.data() + offset + sizeof size, sku->data(), sku->size());
  slots_[i] = tag | (offset + 1);
  // Half full at most, so probes stay short.
  if (++count_ * 2 > slots_.size()) grow();
  return true;
}

void SkuSet::grow() {
  std::vector<std::uint64_t> old(slots_.size() * 2, 0);
  old.swap(slots_);
  std::size_t mask = slots_.size() - 1;
  for (std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t i = hash_of(text_at((slot & OFFSET_MASK) - 1)) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

std::size_t SkuSet::memory_bytes() const {
  return arena_.capacity() + slots_.capacity() * sizeof(std::uint64_t);
}

}  // namespace morv::csv_input
