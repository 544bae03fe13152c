#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morv::csv_input {

// XXH3-128 of a run of bytes.
struct Digest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool operator==(const Digest& other) const { return high == other.high && low == other.low; }
  bool operator!=(const Digest& other) const { return !(*this == other); }
};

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
  struct Hasher;
  struct Block {
    int error = 0;
    bool end = false;
    std::optional<Digest> digest;  // with `end`: the whole file's
  };

  // The next block from offset_ into `block`, digested; by one side at a time (the thread, or
  // the caller when there is none).
  Block read_block(std::vector<char>& block);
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
  std::deque<std::vector<char>> ready_;
  std::vector<std::vector<char>> spare_;
  bool at_end_ = false;  // the thread has read the last block
  int error_ = 0;
  bool stop_ = false;
  std::optional<Digest> thread_digest_;  // set by the thread with at_end_

  std::vector<char> current_;  // the block being taken, by the reading side only
  std::size_t taken_from_current_ = 0;
  bool inline_done_ = false;  // without a thread: the end was reached
  int inline_error_ = 0;      // without a thread: the error that follows the bytes delivered
  std::optional<Digest> digest_;
  std::thread thread_;
};

}  // namespace morv::csv_input
