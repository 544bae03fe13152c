#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace morv::csv_input {

// The SKUs met so far, compact enough for millions of rows: the texts side by side in one arena
// and an open-addressing table of arena offsets. The absent SKU is a member of its own, apart
// from the empty text.
class SkuSet {
 public:
  SkuSet();
  static std::uint64_t hash(std::string_view sku);
  // Starts loading the table slot of `hash`, so a later insert does not wait for memory.
  void prefetch(std::uint64_t hash) const;
  // Adds `sku` (with `hash` = hash(*sku)); false when it was already there (compared exactly,
  // byte for byte).
  bool insert(std::optional<std::string_view> sku, std::uint64_t hash);
  bool insert(std::optional<std::string_view> sku) { return insert(sku, sku ? hash(*sku) : 0); }
  std::size_t size() const { return count_ + (has_absent_ ? 1 : 0); }
  // Bytes held by the arena and the table.
  std::size_t memory_bytes() const;

 private:
  std::string_view text_at(std::uint64_t offset) const;
  std::size_t home(std::uint64_t hash) const;
  void grow();

  std::vector<char> arena_;           // per SKU: its length as 4 bytes, then its bytes
  std::vector<std::uint64_t> slots_;  // 0 = empty; else hash tag (high 28 bits) | offset + 1
  std::size_t count_ = 0;
  bool has_absent_ = false;
};

}  // namespace morv::csv_input
