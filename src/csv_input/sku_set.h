#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace morv::csv_input {

class PagePopulator;

// The SKUs met so far, compact enough for millions of rows: the texts side by side in one arena,
// in the order they came, and an open-addressing table that holds only a 32-bit fingerprint of
// each SKU's hash. An insert touches one small slot, and a table of small slots stays in the
// processor's caches far longer than one holding offsets. Fingerprints agree for a repeated SKU
// and, very rarely, for two different ones (the hash is seeded afresh in every process, so no
// file can make that happen on purpose); the first time they do, the set builds a table of
// arena offsets beside its hash bits and answers exactly from then on, by comparing texts.
// The absent SKU is a member of its own, apart from the empty text.
class SkuSet {
 public:
  // An empty set whose table is sized up front for the SKUs of a file of `input_bytes` bytes
  // (rows of 128 bytes or more, the table at most half full; the slot count rounded up to a
  // power of two), so a pass over that file need not grow it; it still grows when there are
  // more SKUs.
  explicit SkuSet(std::uint64_t input_bytes = 0);
  ~SkuSet();
  SkuSet(const SkuSet&) = delete;
  SkuSet& operator=(const SkuSet&) = delete;

  static std::uint64_t hash(std::string_view sku);
  // Starts loading the table slot of `hash` for writing, so a later insert does not wait for
  // memory.
  void prefetch(std::uint64_t hash) const;
  // Adds `sku` (with `hash` = hash(*sku)); false when it was already there (compared exactly,
  // byte for byte).
  bool insert(std::optional<std::string_view> sku, std::uint64_t hash);
  bool insert(std::optional<std::string_view> sku) { return insert(sku, sku ? hash(*sku) : 0); }
  std::size_t size() const { return count_ + (has_absent_ ? 1 : 0); }
  // Bytes reserved for the arena and the table.
  std::size_t memory_bytes() const;
  // Table slots (a power of two); the table is kept at most half full.
  std::size_t slot_count() const { return slot_count_; }

 private:
  bool insert_exact(std::string_view sku, std::uint64_t hash);
  static constexpr std::size_t LONG_TEXT = 255;
  // Arena bytes a SKU of `text_size` bytes takes.
  static std::size_t stored_size(std::size_t text_size);
  void append_text(std::string_view sku);
  std::string_view text_at(std::uint64_t offset) const;
  // A table of `slot_count` slots (of fingerprints or offsets) holding every stored SKU.
  void rebuild(std::size_t slot_count, bool exact);
  void reserve_arena(std::size_t capacity);

  // Per SKU, in the order they came: its length as one byte (255: four more bytes follow with
  // it), then its bytes. SKUs are short: the arena is the SKU set's largest part.
  char* arena_ = nullptr;
  std::size_t arena_size_ = 0;
  std::size_t arena_capacity_ = 0;
  // Faults a large arena's pages in ahead of its texts.
  std::unique_ptr<PagePopulator> populating_;
  // One of the two tables, in zeroed pages from the kernel, on huge pages where the system
  // allows, since every insert lands on a random slot. `fingerprints_`: 0 = empty, else a
  // fingerprint. `exact_`: 0 = empty, else hash bits (high 28) | arena offset + 1.
  std::uint32_t* fingerprints_ = nullptr;
  std::uint64_t* exact_ = nullptr;
  std::size_t slot_count_ = 0;
  std::size_t count_ = 0;
  bool has_absent_ = false;
};

}  // namespace morv::csv_input
