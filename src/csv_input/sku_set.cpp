#include "csv_input/sku_set.h"

#include <sys/mman.h>

#include "csv_input/page_populator.h"
// Inlined: a SKU is a few bytes, and hashing one is done for every row of a file.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

namespace morv::csv_input {

namespace {

constexpr std::size_t MIN_SLOTS = 1024;
// Input bytes per table slot when the table is sized up front.
constexpr std::uint64_t SLOT_INPUT_BYTES = 64;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// An arena this large is populated ahead of its texts: a smaller one is little to zero, and not
// worth a thread.
constexpr std::size_t POPULATED_ARENA = std::size_t{16} << 20;
// Exact slots: 64 GB of SKU text at most, 28 bits of the hash beside the offset.
constexpr int TAG_SHIFT = 36;
constexpr std::uint64_t OFFSET_MASK = (std::uint64_t{1} << TAG_SHIFT) - 1;

// Bytes from `at` to the next huge-page boundary (0 on one).
std::size_t to_huge_page(const char* at) {
  return (HUGE_PAGE - reinterpret_cast<std::uintptr_t>(at) % HUGE_PAGE) % HUGE_PAGE;
}

// Zeroed memory. A table of a huge page or more is mapped on its own, starting on a huge-page
// boundary, and asked to live on huge pages: one TLB entry then covers 2 MiB of random slots,
// and the kernel zeroes a huge page per fault instead of 4 KiB.
void* allocate_table(std::size_t bytes) {
  if (bytes < HUGE_PAGE) {
    void* table = std::calloc(bytes, 1);
    if (table == nullptr) throw std::bad_alloc();
    return table;
  }
  const std::size_t mapped = bytes + HUGE_PAGE;
  void* area = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  // The table starts at the mapping's first 2 MiB boundary; the bytes before it and after the
  // table go back. Offsets from the mapping's own pointer, not addresses made from integers.
  char* const start = static_cast<char*>(area);
  const std::size_t lead = to_huge_page(start);
  if (lead > 0) ::munmap(start, lead);
  if (mapped > lead + bytes) ::munmap(start + lead + bytes, mapped - lead - bytes);
  // Only a hint: without huge pages the table works the same, more slowly.
  (void)::madvise(start + lead, bytes, MADV_HUGEPAGE);
  return start + lead;
}

void free_table(void* table, std::size_t bytes) {
  if (table == nullptr) return;
  if (bytes < HUGE_PAGE) {
    std::free(table);
  } else {
    ::munmap(table, bytes);
  }
}

// Asks for huge pages over the 2 MiB-aligned part of [memory, memory + bytes): the arena then
// takes one page fault per 2 MiB of texts instead of one per 4 KiB.
void advise_huge_pages(char* memory, std::size_t bytes) {
  const std::size_t lead = to_huge_page(memory);
  if (bytes <= lead) return;
  const std::size_t whole = (bytes - lead) & ~(HUGE_PAGE - 1);
  if (whole > 0) (void)::madvise(memory + lead, whole, MADV_HUGEPAGE);
}

// Rows of 128 bytes or more at half load: a slot per SLOT_INPUT_BYTES input bytes, rounded up
// to a power of two. Never fewer: a table that is rebuilt half way through a big file costs a
// second pass over every SKU met so far.
std::size_t slots_for(std::uint64_t input_bytes) {
  const std::uint64_t wanted = input_bytes / SLOT_INPUT_BYTES;
  std::size_t slots = MIN_SLOTS;
  while (slots < wanted && slots < (std::size_t{1} << 40)) slots *= 2;
  return slots;
}

// The home slot comes from the hash's low bits, the fingerprint and the exact slot's hash bits
// from its high ones.
std::size_t home_of(std::uint64_t hash, std::size_t slot_count) {
  return static_cast<std::size_t>(hash) & (slot_count - 1);
}

std::uint32_t fingerprint_of(std::uint64_t hash) {
  auto fingerprint = static_cast<std::uint32_t>(hash >> 32);
  return fingerprint == 0 ? 1 : fingerprint;
}

std::uint64_t tag_of(std::uint64_t hash) { return hash & ~OFFSET_MASK; }

std::uint64_t process_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

const std::uint64_t HASH_SEED = process_seed();

}  // namespace

SkuSet::SkuSet(std::uint64_t input_bytes) : slot_count_(slots_for(input_bytes)) {
  fingerprints_ = static_cast<std::uint32_t*>(allocate_table(slot_count_ * sizeof *fingerprints_));
  // Room for the texts of short SKUs, reserved but untouched until used.
  try {
    reserve_arena(std::max<std::size_t>(4096, static_cast<std::size_t>(input_bytes / 8)));
  } catch (...) {
    free_table(fingerprints_, slot_count_ * sizeof *fingerprints_);
    throw;
  }
}

SkuSet::~SkuSet() {
  populating_.reset();
  free_table(fingerprints_, slot_count_ * sizeof *fingerprints_);
  free_table(exact_, slot_count_ * sizeof *exact_);
  std::free(arena_);
}

void SkuSet::reserve_arena(std::size_t capacity) {
  // The populator must not work on memory that realloc may move.
  populating_.reset();
  // realloc remaps large blocks instead of copying them.
  void* grown = std::realloc(arena_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  arena_ = static_cast<char*>(grown);
  arena_capacity_ = capacity;
  advise_huge_pages(arena_, arena_capacity_);
  if (capacity >= POPULATED_ARENA) {
    populating_ = std::make_unique<PagePopulator>(arena_, arena_capacity_);
    populating_->reach(arena_size_);
  }
}

std::uint64_t SkuSet::hash(std::string_view sku) {
  return XXH3_64bits_withSeed(sku.data(), sku.size(), HASH_SEED);
}

void SkuSet::prefetch(std::uint64_t hash) const {
  const std::size_t home = home_of(hash, slot_count_);
  if (exact_ != nullptr) {
    __builtin_prefetch(&exact_[home], 1);
  } else {
    __builtin_prefetch(&fingerprints_[home], 1);
  }
}

std::string_view SkuSet::text_at(std::uint64_t offset) const {
  const char* at = arena_ + offset;
  std::uint32_t size = static_cast<unsigned char>(*at++);
  if (size == LONG_TEXT) {
    std::memcpy(&size, at, sizeof size);
    at += sizeof size;
  }
  return {at, size};
}

std::size_t SkuSet::stored_size(std::size_t text_size) {
  return text_size < LONG_TEXT ? 1 + text_size : 1 + sizeof(std::uint32_t) + text_size;
}

void SkuSet::append_text(std::string_view sku) {
  const std::size_t stored = stored_size(sku.size());
  if (sku.size() > UINT32_MAX || arena_size_ + stored > OFFSET_MASK) {
    throw std::length_error("too many SKUs");
  }
  if (arena_capacity_ - arena_size_ < stored) {
    reserve_arena(std::max(arena_capacity_ * 2, arena_size_ + stored));
  }
  char* at = arena_ + arena_size_;
  if (sku.size() < LONG_TEXT) {
    *at++ = static_cast<char>(sku.size());
  } else {
    *at++ = static_cast<char>(LONG_TEXT);
    const auto size = static_cast<std::uint32_t>(sku.size());
    std::memcpy(at, &size, sizeof size);
    at += sizeof size;
  }
  if (!sku.empty()) std::memcpy(at, sku.data(), sku.size());
  arena_size_ += stored;
  if (populating_) populating_->reach(arena_size_);
}

bool SkuSet::insert(std::optional<std::string_view> sku, std::uint64_t hash) {
  if (!sku) {
    bool added = !has_absent_;
    has_absent_ = true;
    return added;
  }
  if (exact_ != nullptr) return insert_exact(*sku, hash);
  const std::uint32_t fingerprint = fingerprint_of(hash);
  const std::size_t mask = slot_count_ - 1;
  std::size_t i = home_of(hash, slot_count_);
  for (;; i = (i + 1) & mask) {
    const std::uint32_t slot = fingerprints_[i];
    if (slot == 0) break;
    if (slot == fingerprint) {
      // A repeat, or two SKUs that share a fingerprint: only their texts can tell.
      rebuild(slot_count_, true);
      return insert_exact(*sku, hash);
    }
  }
  append_text(*sku);
  fingerprints_[i] = fingerprint;
  // Half full at most, so probes stay short.
  if (++count_ * 2 > slot_count_) rebuild(slot_count_ * 2, false);
  return true;
}

bool SkuSet::insert_exact(std::string_view sku, std::uint64_t hash) {
  const std::uint64_t tag = tag_of(hash);
  const std::size_t mask = slot_count_ - 1;
  std::size_t i = home_of(hash, slot_count_);
  for (;; i = (i + 1) & mask) {
    const std::uint64_t slot = exact_[i];
    if (slot == 0) break;
    if ((slot & ~OFFSET_MASK) == tag && text_at((slot & OFFSET_MASK) - 1) == sku) return false;
  }
  const std::uint64_t offset = arena_size_;
  append_text(sku);
  exact_[i] = tag | (offset + 1);
  if (++count_ * 2 > slot_count_) rebuild(slot_count_ * 2, true);
  return true;
}

void SkuSet::rebuild(std::size_t slot_count, bool exact) {
  const std::size_t slot_bytes = exact ? sizeof *exact_ : sizeof *fingerprints_;
  void* table = allocate_table(slot_count * slot_bytes);
  auto* fingerprints = static_cast<std::uint32_t*>(table);
  auto* offsets = static_cast<std::uint64_t*>(table);
  const std::size_t mask = slot_count - 1;
  // The slots do not tell the new home slots: the texts are hashed again, front to back.
  for (std::uint64_t offset = 0; offset < arena_size_;) {
    const std::string_view text = text_at(offset);
    const std::uint64_t hash = this->hash(text);
    std::size_t i = home_of(hash, slot_count);
    if (exact) {
      while (offsets[i] != 0) i = (i + 1) & mask;
      offsets[i] = tag_of(hash) | (offset + 1);
    } else {
      while (fingerprints[i] != 0) i = (i + 1) & mask;
      fingerprints[i] = fingerprint_of(hash);
    }
    offset += stored_size(text.size());
  }
  free_table(fingerprints_, slot_count_ * sizeof *fingerprints_);
  free_table(exact_, slot_count_ * sizeof *exact_);
  fingerprints_ = exact ? nullptr : fingerprints;
  exact_ = exact ? offsets : nullptr;
  slot_count_ = slot_count;
}

std::size_t SkuSet::memory_bytes() const {
  return arena_capacity_ +
         slot_count_ * (exact_ != nullptr ? sizeof *exact_ : sizeof *fingerprints_);
}

}  // namespace morv::csv_input
