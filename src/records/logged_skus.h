#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace morv::records {

// The SKUs of a resume log's "posted_skus", asked "is this one logged?" once per row. A log may
// hold millions, so the set is laid out for memory: the texts one after the other in one arena
// (each behind its length), and, built once all are in, an open-addressing table of arena
// offsets with one byte of each SKU's hash beside it, so a probe reads a text only when that
// byte agrees. About 1.5 table slots a SKU; the whole set stays within the log's own size plus
// 8 bytes a SKU. (Validation's csv_input::SkuSet keeps only fingerprints, which cannot answer
// exactly whether a text is there; an exact table of its kind takes twice the memory.)
//
//   LoggedSkus skus;
//   skus.add("A1"); skus.add("B2");
//   skus.seal();                      // the table: contains() from here on
//   skus.contains("A1");
class LoggedSkus {
 public:
  LoggedSkus() = default;
  ~LoggedSkus();
  LoggedSkus(LoggedSkus&& other) noexcept;
  LoggedSkus& operator=(LoggedSkus&& other) noexcept;
  LoggedSkus(const LoggedSkus&) = delete;
  LoggedSkus& operator=(const LoggedSkus&) = delete;

  // Room for the texts of SKUs that take `bytes` in a log (each as a JSON text and its ", "),
  // reserved but not touched until used, so the arena need not grow while they are added.
  void reserve_for_log_bytes(std::uint64_t bytes);
  // Adds one SKU; repeats are allowed (they count once). Only before seal().
  void add(std::string_view sku);
  // Builds the table over everything added.
  void seal();

  // Whether `sku` was added (compared byte for byte). False before seal().
  bool contains(std::string_view sku) const;
  // Calls `visit` with every SKU added, in the order added, repeats included.
  void for_each(const std::function<void(std::string_view)>& visit) const;
  // Distinct SKUs, once sealed.
  std::size_t size() const { return distinct_; }
  bool empty() const { return added_ == 0; }
  // Bytes of memory the arena and the table take.
  std::size_t memory_bytes() const;

 private:
  void grow_arena(std::size_t needed);
  std::string_view text_at(std::uint64_t offset) const;
  // The slot where `sku` is, or the empty slot where it would go.
  std::size_t probe(std::string_view sku, std::uint64_t hash) const;
  std::uint64_t slot(std::size_t i) const;
  void release();

  char* arena_ = nullptr;  // per SKU: its length (LEB128), then its bytes
  std::size_t arena_size_ = 0;
  std::size_t arena_capacity_ = 0;
  std::size_t added_ = 0;
  std::size_t distinct_ = 0;
  // The table: arena offset + 1 (0 = empty), 32 bits while the arena is under 4 GiB, else 64;
  // and per slot one byte of the hash.
  void* offsets_ = nullptr;
  bool wide_ = false;
  std::uint8_t* tags_ = nullptr;
  std::size_t slot_count_ = 0;
  std::size_t table_bytes_ = 0;
};

}  // namespace morv::records
