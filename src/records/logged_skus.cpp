#include "records/logged_skus.h"

#include <sys/mman.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/leb128.h"

namespace morv::records {

namespace {

// Pages straight from the kernel: zeroed, resident only once touched, and handed back whole
// (a freed set leaves no heap behind, and freeing it costs one call).
void* map_pages(std::size_t bytes) {
  void* area = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  return area;
}

void unmap_pages(void* area, std::size_t bytes) {
  if (area != nullptr) ::munmap(area, bytes);
}

std::uint64_t hash_of(std::string_view sku) { return XXH3_64bits(sku.data(), sku.size()); }

// The home slot from the hash's high bits, scaled to any slot count (no power of two needed,
// so the table is no bigger than its load asks); the tag from its low byte.
__extension__ typedef unsigned __int128 Wide;

std::size_t home_of(std::uint64_t hash, std::size_t slot_count) {
  return static_cast<std::size_t>((static_cast<Wide>(hash) * slot_count) >> 64);
}

std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash); }

}  // namespace

LoggedSkus::~LoggedSkus() { release(); }

LoggedSkus::LoggedSkus(LoggedSkus&& other) noexcept { *this = std::move(other); }

LoggedSkus& LoggedSkus::operator=(LoggedSkus&& other) noexcept {
  if (this == &other) return *this;
  release();
  arena_ = std::exchange(other.arena_, nullptr);
  arena_size_ = std::exchange(other.arena_size_, 0);
  arena_capacity_ = std::exchange(other.arena_capacity_, 0);
  added_ = std::exchange(other.added_, 0);
  distinct_ = std::exchange(other.distinct_, 0);
  offsets_ = std::exchange(other.offsets_, nullptr);
  wide_ = std::exchange(other.wide_, false);
  tags_ = std::exchange(other.tags_, nullptr);
  slot_count_ = std::exchange(other.slot_count_, 0);
  table_bytes_ = std::exchange(other.table_bytes_, 0);
  return *this;
}

void LoggedSkus::release() {
  unmap_pages(arena_, arena_capacity_);
  unmap_pages(offsets_, table_bytes_);
  arena_ = nullptr;
  offsets_ = nullptr;
  tags_ = nullptr;
  arena_size_ = arena_capacity_ = table_bytes_ = slot_count_ = 0;
}

void LoggedSkus::reserve_for_log_bytes(std::uint64_t bytes) {
  // A SKU of n bytes takes at least n + 4 in the log ("", ", ") and its length's LEB128 at most
  // 4 here below 2 MiB; a page more for the one that ends the array without a ", ".
  const std::size_t wanted = static_cast<std::size_t>(bytes) + 4096;
  if (wanted > arena_capacity_) grow_arena(wanted - arena_size_);
}

void LoggedSkus::grow_arena(std::size_t needed) {
  const std::size_t capacity =
      std::max({arena_capacity_ * 2, arena_size_ + needed, std::size_t{1} << 16});
  void* grown = arena_ == nullptr ? map_pages(capacity)
                                  : ::mremap(arena_, arena_capacity_, capacity, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  arena_ = static_cast<char*>(grown);
  arena_capacity_ = capacity;
}

void LoggedSkus::add(std::string_view sku) {
  if (offsets_ != nullptr) throw std::logic_error("LoggedSkus::add after seal");
  constexpr std::size_t MAX_LENGTH_BYTES = 10;
  if (arena_capacity_ - arena_size_ < sku.size() + MAX_LENGTH_BYTES) {
    grow_arena(sku.size() + MAX_LENGTH_BYTES);
  }
  char* at = base::put_leb128(arena_ + arena_size_, sku.size());
  if (!sku.empty()) std::memcpy(at, sku.data(), sku.size());
  arena_size_ = static_cast<std::size_t>(at - arena_) + sku.size();
  ++added_;
}

std::string_view LoggedSkus::text_at(std::uint64_t offset) const {
  std::uint64_t length = 0;
  const char* at = base::get_leb128(arena_ + offset, length);
  return {at, static_cast<std::size_t>(length)};
}

std::uint64_t LoggedSkus::slot(std::size_t i) const {
  return wide_ ? static_cast<const std::uint64_t*>(offsets_)[i]
               : static_cast<const std::uint32_t*>(offsets_)[i];
}

std::size_t LoggedSkus::probe(std::string_view sku, std::uint64_t hash) const {
  const std::uint8_t tag = tag_of(hash);
  std::size_t i = home_of(hash, slot_count_);
  for (;;) {
    const std::uint64_t at = slot(i);
    if (at == 0 || (tags_[i] == tag && text_at(at - 1) == sku)) return i;
    if (++i == slot_count_) i = 0;
  }
}

void LoggedSkus::seal() {
  if (offsets_ != nullptr) return;
  // At most two thirds full: probes stay short, and a table of 5-byte slots costs 7.5 bytes a
  // SKU.
  slot_count_ = added_ + added_ / 2 + 1;
  wide_ = arena_size_ >= UINT32_MAX;
  const std::size_t slot_bytes = wide_ ? sizeof(std::uint64_t) : sizeof(std::uint32_t);
  table_bytes_ = slot_count_ * (slot_bytes + 1);
  offsets_ = map_pages(table_bytes_);
  tags_ = static_cast<std::uint8_t*>(offsets_) + slot_count_ * slot_bytes;
  distinct_ = 0;
  // Every insert lands on a random slot, a cache miss in a big table: the slots of the SKUs a
  // few places ahead are fetched while the current one goes in.
  constexpr std::size_t AHEAD = 16;
  struct Pending {
    std::string_view text;
    std::uint64_t hash;
  } ring[AHEAD];
  std::size_t queued = 0;
  const auto place = [this](const Pending& pending) {
    const std::size_t i = probe(pending.text, pending.hash);
    if (slot(i) != 0) return;  // a repeat
    const std::uint64_t offset = static_cast<std::uint64_t>(pending.text.data() - arena_) -
                                 base::leb128_size(pending.text.size());
    if (wide_) {
      static_cast<std::uint64_t*>(offsets_)[i] = offset + 1;
    } else {
      static_cast<std::uint32_t*>(offsets_)[i] = static_cast<std::uint32_t>(offset + 1);
    }
    tags_[i] = tag_of(pending.hash);
    ++distinct_;
  };
  for (std::uint64_t offset = 0; offset < arena_size_;) {
    const std::string_view text = text_at(offset);
    const std::uint64_t hash = hash_of(text);
    const std::size_t home = home_of(hash, slot_count_);
    __builtin_prefetch(wide_ ? static_cast<void*>(static_cast<std::uint64_t*>(offsets_) + home)
                             : static_cast<void*>(static_cast<std::uint32_t*>(offsets_) + home),
                       1);
    __builtin_prefetch(tags_ + home, 1);
    Pending& next = ring[queued % AHEAD];
    if (queued >= AHEAD) place(next);
    next = {text, hash};
    ++queued;
    offset = static_cast<std::uint64_t>(text.data() - arena_) + text.size();
  }
  for (std::size_t i = queued > AHEAD ? queued - AHEAD : 0; i < queued; ++i) place(ring[i % AHEAD]);
}

bool LoggedSkus::contains(std::string_view sku) const {
  if (offsets_ == nullptr) return false;
  return slot(probe(sku, hash_of(sku))) != 0;
}

void LoggedSkus::for_each(const std::function<void(std::string_view)>& visit) const {
  for (std::uint64_t offset = 0; offset < arena_size_;) {
    const std::string_view text = text_at(offset);
    visit(text);
    offset = static_cast<std::uint64_t>(text.data() - arena_) + text.size();
  }
}

std::size_t LoggedSkus::memory_bytes() const { return arena_capacity_ + table_bytes_; }

}  // namespace morv::records
