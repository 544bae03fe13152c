#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace morv::csv_input {

// XXH3-128 of a run of bytes.
struct Digest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool operator==(const Digest& other) const { return high == other.high && low == other.low; }
  bool operator!=(const Digest& other) const { return !(*this == other); }
};

// Allocates as std::allocator does, but an element made without a value is default-initialised:
// for char that writes nothing, so a block grown to take a read is not first filled with zeros
// that the read overwrites.
template <typename T>
struct UninitialisedAllocator {
  using value_type = T;

  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* at, std::size_t n) noexcept { std::allocator<T>().deallocate(at, n); }
  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const UninitialisedAllocator&, const UninitialisedAllocator&) {
    return true;
  }
  friend bool operator!=(const UninitialisedAllocator&, const UninitialisedAllocator&) {
    return false;
  }
};

// A block of the file's bytes; resize() leaves new bytes as they were.
using Bytes = std::vector<char, UninitialisedAllocator<char>>;

// Reads a file from its first byte to its end on a thread of its own, a few blocks ahead of the
// one who takes them, and digests them there: the kernel's copy and the digest run on the
// second core while the first one parses (on this kind of machine the copy alone is a quarter
// of a validation pass). A file within one block is read by the caller instead. Reads use
// pread(2), so the descriptor's position is left alone; the thread blocks every signal, so they
// reach the main thread.
class ReadAhead {
 public:
  static constexpr std::size_t BLOCK = 4u << 20;
  static constexpr std::size_t DEPTH = 3;  // blocks read ahead at most
  static constexpr std::size_t GROWTH_BLOCK = 64u << 10;

  explicit ReadAhead(int fd);
  ~ReadAhead();  // stops the thread, whatever it was doing
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Up to `size` next bytes; 0 at the end of the file. A read error: throws std::system_error
  // with its errno, at the point in the file where it happened.
  std::size_t read(char* out, std::size_t size);
  // The digest of the whole file, once read() has returned 0.
  std::optional<Digest> digest() const { return digest_; }

 private:
  class Hasher;
  struct Block {
    int error = 0;
    bool end = false;
    std::optional<Digest> digest;  // with `end`: the whole file's
  };

  // The next block from offset_ into `block`, digested; by one side at a time (the thread, or
  // the caller when there is none).
  Block read_block(Bytes& block);
  void run();
  // Makes current_ the next block; false at the end.
  bool next_block();

  const int fd_;
  std::uint64_t size_at_start_ = 0;  // sizes the blocks; the file may still grow or shrink
  std::unique_ptr<Hasher> hasher_;
  std::uint64_t offset_ = 0;

  std::mutex mutex_;
  std::condition_variable filled_;  // a block is ready, or the end or an error was reached
  std::condition_variable taken_;   // a block was taken back, or the thread must stop
  std::deque<Bytes> ready_;
  std::vector<Bytes> spare_;
  bool at_end_ = false;  // the thread has read the last block
  int error_ = 0;
  bool stop_ = false;
  std::optional<Digest> thread_digest_;  // set by the thread with at_end_

  Bytes current_;  // the block being taken, by the reading side only
  std::size_t taken_from_current_ = 0;
  bool inline_done_ = false;  // without a thread: the end was reached
  int inline_error_ = 0;      // without a thread: the error that follows the bytes delivered
  std::optional<Digest> digest_;
  std::thread thread_;
};

}  // namespace morv::csv_input
