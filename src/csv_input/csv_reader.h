#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "csv_input/column_renames.h"
#include "csv_input/dialect.h"
#include "csv_input/header.h"
#include "csv_input/input_file.h"
#include "csv_input/structural_scan.h"

namespace morv::csv_input {

// A record the reader cannot deliver (bytes not UTF-8, a quote never closed, a record over the
// size limit, a read error); the message is ready for print_error.
class ReadFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ReadFault of a record holding bytes that are not UTF-8.
class NotUtf8 : public ReadFault {
 public:
  using ReadFault::ReadFault;
};

// One CSV record; the views stay valid until the reader's next read.
struct Record {
  std::vector<std::string_view> fields;
  std::size_t row_number = 0;  // 1 for the first row after the header; blank lines not counted
  // The record's bytes as read (UTF-8; ISO-8859-1 input converted), from its first byte
  // through its line break (none at the end of a file without one).
  std::string_view bytes;
};

// Streams the records of `file` through a large buffer, in `dialect`. Quoting follows RFC 4180
// (a field opening with the quote character is quoted, a doubled quote inside is one quote,
// delimiters and line breaks inside belong to the field), leniently: a quote inside an unquoted
// field is an ordinary character and text after a closing quote is appended to the field.
// "\r\n", "\r" and "\n" end a record; inside quotes each of them is part of the value, byte for
// byte as the file holds it (RFC 4180: values are carried unchanged). Lines without
// any field are skipped. A leading UTF-8 byte-order mark is dropped. UTF-8 input is checked as
// it is read; ISO-8859-1 input is converted to UTF-8 as windows-1252 reads it (windows_1252.h).
// A record may hold at most `record_limit`
// bytes (as UTF-8, from its first byte to its line break); a longer one is refused as soon as
// that many bytes of it have been read, so memory stays bounded by about twice the limit.
class CsvReader {
 public:
  static constexpr std::size_t DEFAULT_BLOCK = 1 << 20;

  // Reads nothing yet. `block` is the initial buffer size (tests use tiny ones); `record_limit`
  // the largest record accepted (tests lower it). Both at most 1 GiB (std::invalid_argument).
  CsvReader(InputFile& file, Dialect dialect, std::size_t block = DEFAULT_BLOCK,
            std::size_t record_limit = MAX_RECORD_BYTES);
  // A reader of no file, for split() alone.
  explicit CsvReader(Dialect dialect);
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  const Dialect& dialect() const { return dialect_; }
  // Reads the header record once (the first record; none in an empty file). Throws ReadFault.
  void read_header();
  // Header names in file order, repeats kept; empty before read_header().
  const std::vector<std::string>& fieldnames() const { return header_.names(); }
  const Header& header() const { return header_; }
  // The header record's bytes, as Record::bytes (the byte-order mark not included).
  const std::string& header_bytes() const { return header_bytes_; }
  // Whether the file opens with a byte-order mark (which no record holds); known once the
  // header is read.
  bool has_byte_order_mark() const { return has_bom_; }
  // Reads the header if that was not done, then gives its names the renames (see renamed());
  // header() and fieldnames() show the new names from then on, header_bytes() the file's.
  void rename_columns(const ColumnRenames& renames);

  // Back to the start of the file, past the header record (the upload pass calls this).
  // Throws ReadFault.
  void restart();
  // The next row record; false at the end. Reads the header first if that was not done. A
  // record holding bytes that are not UTF-8 (UTF-8 input; NotUtf8), a quote left open at the
  // end of the file, a record over the size limit, or a read error: ReadFault, which the caller
  // reports.
  // Of these, a record over the limit is named first, whatever else it holds.
  bool next(Record& record);
  // Splits `bytes`, one whole record as Record::bytes gave it (its line break may be left off),
  // into `fields` as next() did: rows kept as their bytes are split again when they are used.
  // STOP_SLACK bytes after `bytes` must be readable. The views point into `bytes` or into this
  // reader, valid until its next split() or read. Never throws but std::bad_alloc.
  void split(std::string_view bytes, std::vector<std::string_view>& fields);

 private:
  enum class Parse { record, need_more, end };

  CsvReader(InputFile* file, Dialect dialect, std::size_t block, std::size_t record_limit);

  Parse parse_record(std::vector<std::string_view>& fields);
  // The first byte at or after `p` that is the delimiter, the quote character, '\n' or '\r';
  // end_ when there is none.
  std::size_t next_stop(std::size_t p) {
    if (p >= marked_from_) return next_marked_stop(p);
    while (stop_next_ < stop_count_) {
      const std::size_t stop = stops_[stop_next_];
      if (stop >= p) return stop;
      ++stop_next_;
    }
    return next_stop_in_new_window(p);
  }
  std::size_t next_stop_in_new_window(std::size_t p);
  // next_stop() at or past marked_from_, from the read-ahead's stop bits.
  std::size_t next_marked_stop(std::size_t p) const {
    return marked_stop(marks_, marked_delta_, p, end_);
  }
  // The first marked stop at or after `p` and before `end` (else `end`), the byte at offset q
  // having bit q + delta of `marks`.
  [[gnu::always_inline]] static std::size_t marked_stop(const std::uint64_t* marks,
                                                        std::size_t delta, std::size_t p,
                                                        std::size_t end) {
    if (p >= end) return end;
    const std::size_t bit = p + delta;
    std::size_t word = bit >> 6;
    const std::uint64_t bits = marks[word] >> (bit & 63);
    if (bits != 0) return std::min<std::size_t>(p + __builtin_ctzll(bits), end);
    const std::size_t last = (end - 1 + delta) >> 6;
    while (++word <= last) {
      if (marks[word] != 0) {
        return std::min<std::size_t>((word << 6) + __builtin_ctzll(marks[word]) - delta, end);
      }
    }
    return end;
  }
  void forget_stops() { stop_count_ = stop_next_ = indexed_to_ = 0; }
  // The bytes from buffer_[at] to end_ are `span`'s: its stop bits serve them when they mark
  // this dialect's stops.
  void use_marks(const ReadAhead::Span& span, std::size_t at);
  void forget_marks() {
    marks_ = nullptr;
    marked_from_ = SIZE_MAX;
  }
  bool read_record(Record& record);
  // Appends the next bytes of the file to the unparsed tail; false at the end of file.
  bool fill();
  // UTF-8: the next span of the read-ahead's block, parsed in place; the unparsed tail goes in
  // front of it (or a record longer than that room into the reader's own buffer). Returns the
  // file bytes added.
  std::size_t fill_utf8();
  // ISO-8859-1: the next span converted into the reader's own buffer.
  std::size_t fill_latin1();
  // Puts the unparsed bytes at `to` (moved unless they are there), offsets from there.
  void move_unparsed(char* to);
  // Makes the own buffer at least twice the unparsed bytes (within the record limit).
  void keep_half_free();
  void check_utf8();
  void grow(std::size_t capacity);
  void reserve_scratch(std::size_t capacity);
  void reset();
  [[noreturn]] void fail_not_utf8();
  [[noreturn]] void fail_unclosed_quote();
  [[noreturn]] void fail_too_large();
  [[noreturn]] void fail_read(const std::system_error& error);

  InputFile* const file_;  // null: split() alone
  Dialect dialect_;
  Header header_;
  std::string header_bytes_;
  bool header_read_ = false;
  const std::size_t block_;
  const std::size_t record_limit_;
  const std::size_t max_capacity_;

  // The bytes being parsed: inside a read-ahead block (in_blocks_), or the reader's own buffer,
  // with STOP_SLACK bytes after it that the index may read but never uses (a block has
  // ReadAhead::TAILROOM of them).
  char* allocation_ = nullptr;  // the own buffer, made when first needed
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;  // of the own buffer
  bool in_blocks_ = true;
  std::size_t begin_ = 0;            // start of the unparsed data in buffer_
  std::size_t end_ = 0;              // end of the data in buffer_
  std::size_t record_end_ = 0;       // end of the last parsed record, before its line break
  std::size_t validated_ = 0;        // UTF-8 checked up to here
  std::size_t bad_ = SIZE_MAX;       // first byte that is not UTF-8, if any
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0] (UTF-8 input only)
  std::uint64_t utf8_known_ = 0;     // the file is UTF-8 from its start up to this offset
  bool at_eof_ = false;
  bool bom_checked_ = false;
  bool has_bom_ = false;

  StopIndexer index_stops_;
  Utf8Check utf8_valid_;
  // Offsets in buffer_ of the bytes that may end a field, for a window of it up to indexed_to_;
  // the parse has used them up to stop_next_.
  std::vector<std::uint32_t> stops_;
  std::size_t stop_count_ = 0;
  std::size_t stop_next_ = 0;
  std::size_t indexed_to_ = 0;
  // From marked_from_ to end_ (SIZE_MAX: nowhere), the read-ahead marked the stops: the byte at
  // offset q has bit q + marked_delta_ of marks_ (a wrapping sum).
  const std::uint64_t* marks_ = nullptr;
  std::size_t marked_from_ = SIZE_MAX;
  std::size_t marked_delta_ = 0;

  // Fields that had to be rewritten (doubled quotes). Never smaller than the data
  // being parsed, so it does not move while a record's fields point into it.
  char* scratch_ = nullptr;
  std::size_t scratch_capacity_ = 0;
  std::size_t cursor_ = 0;
  std::size_t row_number_ = 0;
};

}  // namespace morv::csv_input
