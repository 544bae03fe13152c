#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/byte_iterator.h"

namespace morv::records {

// The longest line a journal may hold: the writer refuses a longer one, the reader too.
inline constexpr std::size_t MAX_JOURNAL_LINE = std::size_t{256} << 20;

// One line of a journal as the reader found it.
struct JournalLine {
  std::size_t number = 0;           // from 1
  bool empty = false;               // nothing before its line break
  bool complete = false;            // it ends with its line break (a kill may cut the last one)
  bool too_long = false;            // longer than the limit: `document` is discarded
  nlohmann::ordered_json document;  // discarded when the line is not one JSON value
};

// Reads a journal's lines one after the other, each parsed straight from the file as it is read
// a block at a time: no line is held as text, so a line takes the memory of its document and the
// parser's buffer for its longest text (together at most about 3 times the line), and a line over
// `max_line` bytes is refused once that many of its bytes are read.
class JournalLineReader {
 public:
  explicit JournalLineReader(int fd, std::size_t max_line = MAX_JOURNAL_LINE);

  // The next line; false at the end of the file. A read error: false with `error` set (errno).
  bool next(JournalLine& line);
  int error() const { return error_; }

 private:
  // The parser's input iterator over the current line, up to its line break (not included), the
  // end of the file or the limit.
  using Byte = base::ByteIterator<JournalLineReader>;
  friend Byte;

  // The byte at the reading position, reading the next block when the window is used up;
  // -1 at the end of the file (or after a read error).
  int peek();
  void advance() {
    ++at_;
    ++line_bytes_;
  }
  // Whether the current line's bytes end here: a line break, the end of the file, or the limit.
  bool line_ends();
  bool ends() { return line_ends(); }

  int fd_;
  std::size_t max_line_;
  std::vector<char> block_;
  std::size_t at_ = 0, end_ = 0;
  std::uint64_t offset_ = 0;  // of the next block
  bool eof_ = false;
  int error_ = 0;
  std::size_t line_bytes_ = 0;
  std::size_t number_ = 0;
};

}  // namespace morv::records
