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

#include "csv_input/structural_scan.h"

namespace morv::csv_input {

// XXH3-128 of a run of bytes.
struct Digest {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  bool operator==(const Digest& other) const { return high == other.high && low == other.low; }
  bool operator!=(const Digest& other) const { return !(*this == other); }
};

// The sizes of the read-ahead's blocks; tests make them tiny, so block boundaries fall
// everywhere.
struct ReadLayout {
  static constexpr std::size_t BLOCK = 128u << 10;
  static constexpr std::size_t HEADROOM = 64u << 10;
  std::size_t block = BLOCK;        // bytes read at a time (at least 1)
  std::size_t headroom = HEADROOM;  // writable bytes in front of each block's first one
};

// The bytes that may end a CSV field besides '\n' and '\r', for a read-ahead that marks them.
struct StopBytes {
  char delimiter = ',';
  char quote = '"';
  bool operator==(const StopBytes& other) const {
    return delimiter == other.delimiter && quote == other.quote;
  }
};

// Reads a file from its first byte to its end on a thread of its own, a few blocks ahead of the
// one who takes them, and digests them there: the kernel's copy and the digest run on the
// second core while the first one parses (on this kind of machine the copy alone is a quarter
// of a validation pass). A file within one block is read by the caller instead. Reads use
// pread(2), so the descriptor's position is left alone; the thread blocks every signal, so they
// reach the main thread.
//
// The blocks are handed out in place (take()), so a parser works inside them instead of copying
// each one into a buffer of its own: every block has room in front of its bytes, where the
// parser puts the unfinished record the last block ended with, and a few bytes after them that
// may be read past the end (a vector scan's last load).
class ReadAhead {
 public:
  static constexpr std::size_t TAILROOM = 64;  // readable bytes past a block's last one
  static constexpr std::size_t DEPTH = 16;     // blocks read ahead at most
  // The thread, waiting with DEPTH blocks ready, is woken once no more than this many are left:
  // it then reads several blocks for each wake-up, a system call on the parsing core.
  static constexpr std::size_t REFILL_AT = DEPTH / 4;
  static constexpr std::size_t GROWTH_BLOCK = 64u << 10;

  // Bytes of the file inside a block. They, and the `room_before` bytes in front of them
  // (free to overwrite), stay valid until the take() after the next one, or until the
  // ReadAhead goes; bytes up to TAILROOM past them may be read, never used.
  struct Span {
    char* data = nullptr;
    std::size_t size = 0;  // 0: the end of the file
    std::size_t room_before = 0;
    // With the UTF-8 check: the file's bytes from offset 0 up to here are well-formed UTF-8 (a
    // sequence the block's end cuts is judged with the next block). 0 otherwise.
    std::uint64_t utf8_valid_to = 0;
    // With marked stops: the block's stop bits (stop_marker()), the span's byte i at bit
    // stop_bit_origin + i; null otherwise. Valid as long as the bytes are.
    const std::uint64_t* stop_bits = nullptr;
    std::size_t stop_bit_origin = 0;
    StopBytes stops;  // what the bits mark
  };

  // `check_utf8`: each block is also checked as UTF-8 where it is read (the check of
  // utf8_check(), on the second core, in the blocks' cache), for Span::utf8_valid_to. `stops`:
  // each block's field ends are also marked there, for Span::stop_bits, so the parser on the
  // first core need not index them.
  explicit ReadAhead(int fd, ReadLayout layout = {}, bool check_utf8 = false,
                     std::optional<StopBytes> stops = std::nullopt);
  ~ReadAhead();  // stops the thread, whatever it was doing
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Up to `most` next bytes, in place (at least one unless at the end). A read error: throws
  // std::system_error with its errno, at the point in the file where it happened.
  Span take(std::size_t most);
  // Up to `size` next bytes copied to `out`; 0 at the end of the file. Throws as take().
  std::size_t read(char* out, std::size_t size);
  // The digest of the whole file, once take() or read() has found the end.
  std::optional<Digest> digest() const { return digest_; }

 private:
  class Hasher;
  // A block's memory: `headroom` bytes, then room for `capacity` bytes read, then TAILROOM.
  struct Block {
    std::unique_ptr<char[]> area;
    std::size_t capacity = 0;
    std::size_t size = 0;                        // bytes read into it
    std::uint64_t utf8_valid_to = 0;             // as Span::utf8_valid_to, once it is read
    std::unique_ptr<std::uint64_t[]> stop_bits;  // with marked stops: a bit per byte of room
  };
  struct Result {
    int error = 0;
    bool end = false;
    std::optional<Digest> digest;  // with `end`: the whole file's
  };

  char* bytes_of(Block& block) const { return block.area.get() + layout_.headroom; }
  // The next block from offset_ into `block`, digested; by one side at a time (the thread, or
  // the caller when there is none).
  Result read_block(Block& block);
  // Moves utf8_valid_to_ over `block`'s bytes while they, and the sequence the last block cut,
  // are UTF-8; a fault stops it for good (the parser's own check then names the byte).
  void check_utf8(const char* bytes, std::size_t size, bool end);
  void run();
  // Makes current_ the next block (the one before it kept as previous_); false at the end.
  bool next_block();

  const int fd_;
  const ReadLayout layout_;
  std::uint64_t size_at_start_ = 0;  // sizes the blocks; the file may still grow or shrink
  std::unique_ptr<Hasher> hasher_;
  std::uint64_t offset_ = 0;
  Utf8Check utf8_check_ = nullptr;  // null: no UTF-8 check
  bool utf8_good_ = true;           // no fault met so far
  char utf8_carry_[4] = {};         // the unjudged start of a sequence the last block cut
  std::size_t utf8_carried_ = 0;
  std::uint64_t utf8_valid_to_ = 0;
  std::optional<StopBytes> stops_;
  StopMarker mark_stops_ = nullptr;

  std::mutex mutex_;
  std::condition_variable filled_;  // a block is ready, or the end or an error was reached
  std::condition_variable taken_;   // a block was taken back, or the thread must stop
  std::deque<Block> ready_;
  std::vector<Block> spare_;
  bool at_end_ = false;  // the thread has read the last block
  int error_ = 0;
  bool stop_ = false;
  std::optional<Digest> thread_digest_;  // set by the thread with at_end_

  // The block being taken and the one before it (its spans still in use), by the reading side.
  Block current_;
  Block previous_;
  std::size_t taken_from_current_ = 0;
  bool inline_done_ = false;  // without a thread: the end was reached
  int inline_error_ = 0;      // without a thread: the error that follows the bytes delivered
  std::optional<Digest> digest_;
  std::thread thread_;
};

}  // namespace morv::csv_input
