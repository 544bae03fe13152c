#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// of a validation pass). The thread reads with pread(2), so the descriptor's position is left
// alone; it blocks every signal, so they reach the main thread.
class ReadAhead {
 public:
  static constexpr std::size_t BLOCK = 4u << 20;
  static constexpr std::size_t DEPTH = 3;  // blocks read ahead at most

  explicit ReadAhead(int fd);
  ~ReadAhead();  // stops the thread, whatever it was doing
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Up to `size` next bytes; 0 at the end of the file. A read error of the thread: throws
  // std::system_error with its errno, at the point in the file where it happened.
  std::size_t read(char* out, std::size_t size);
  // The digest of the whole file, once read() has returned 0.
  std::optional<Digest> digest() const { return digest_; }

 private:
  void run();

  const int fd_;
  std::uint64_t size_at_start_ = 0;  // sizes the blocks; the file may still grow or shrink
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
  std::optional<Digest> digest_;
  std::thread thread_;
};

}  // namespace morv::csv_input
