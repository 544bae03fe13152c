#include "csv_input/csv_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "csv_input/encoding_scan.h"
#include "csv_input/windows_1252.h"

namespace morv::csv_input {

namespace {

// Bytes indexed for stops at a time: the index stays in the processor's first-level cache.
constexpr std::size_t STOP_WINDOW = 4096;
constexpr std::size_t MAX_BUFFER_LIMIT = std::size_t{1} << 30;
// The stop index may read past the end of a block's bytes.
static_assert(STOP_SLACK <= ReadAhead::TAILROOM);

// The byte-order mark read as ISO-8859-1 and converted.
constexpr std::string_view LATIN1_BOM = "\xC3\xAF\xC2\xBB\xC2\xBF";

}  // namespace

CsvReader::CsvReader(InputFile& file, Dialect dialect, std::size_t block, std::size_t record_limit)
    : CsvReader(&file, dialect, block, record_limit) {}

CsvReader::CsvReader(Dialect dialect)
    : CsvReader(nullptr, dialect, DEFAULT_BLOCK, MAX_RECORD_BYTES) {}

CsvReader::CsvReader(InputFile* file, Dialect dialect, std::size_t block, std::size_t record_limit)
    : file_(file),
      dialect_(dialect),
      block_(block < 16 ? 16 : block),
      record_limit_(record_limit),
      // A record just under the limit still leaves a quarter of it free for the next read, so
      // it is parsed again only a few times.
      max_capacity_(std::max(block_, record_limit + record_limit / 4 + 16)),
      index_stops_(stop_indexer()),
      utf8_valid_(utf8_check()),
      stops_(STOP_WINDOW + STOP_SLACK) {
  // The stop index holds 32-bit offsets into the buffer.
  if (block > MAX_BUFFER_LIMIT || record_limit > MAX_BUFFER_LIMIT) {
    throw std::invalid_argument("record reader: buffer or record limit over 1 GiB");
  }
  reset();
  if (file_ != nullptr && file_->encoding() == Encoding::utf8) {
    file_->mark_stops(StopBytes{dialect_.delimiter, dialect_.quote});
  }
}

CsvReader::~CsvReader() {
  std::free(allocation_);
  std::free(scratch_);
}

void CsvReader::grow(std::size_t capacity) {
  // realloc moves large blocks by remapping pages, so growing never holds two copies.
  void* grown = std::realloc(allocation_, capacity + STOP_SLACK);
  if (grown == nullptr) throw std::bad_alloc();
  allocation_ = static_cast<char*>(grown);
  if (!in_blocks_) {
    buffer_ = allocation_;
    forget_marks();
  }
  capacity_ = capacity;
  forget_stops();
}

void CsvReader::reset() {
  // UTF-8 is parsed where the read-ahead put it; converted text needs a buffer of its own.
  in_blocks_ = file_ == nullptr || file_->encoding() == Encoding::utf8;
  buffer_ = in_blocks_ ? nullptr : allocation_;
  begin_ = end_ = validated_ = cursor_ = record_end_ = 0;
  bad_ = SIZE_MAX;
  buffer_offset_ = 0;
  utf8_known_ = 0;
  at_eof_ = false;
  bom_checked_ = false;
  row_number_ = 0;
  forget_stops();
  forget_marks();
}

void CsvReader::read_header() {
  if (header_read_) return;
  Record header;
  if (read_record(header)) {
    header_ = Header(std::vector<std::string>(header.fields.begin(), header.fields.end()));
    header_bytes_.assign(header.bytes);
  }
  header_read_ = true;
}

void CsvReader::rename_columns(const ColumnRenames& renames) {
  read_header();
  if (!renames.empty()) header_ = Header(renamed(header_.names(), renames));
}

void CsvReader::restart() {
  try {
    file_->rewind();
  } catch (const std::system_error& error) {
    fail_read(error);
  }
  reset();
  Record header;
  if (read_record(header) && !header_read_) {
    header_ = Header(std::vector<std::string>(header.fields.begin(), header.fields.end()));
    header_bytes_.assign(header.bytes);
  }
  header_read_ = true;
}

bool CsvReader::next(Record& record) {
  read_header();
  if (!read_record(record)) return false;
  record.row_number = ++row_number_;
  return true;
}

bool CsvReader::read_record(Record& record) {
  for (;;) {
    Parse result = parse_record(record.fields);
    if (result == Parse::end) return false;
    if (result == Parse::need_more) {
      // Every byte read so far belongs to the record (once the byte-order mark is settled),
      // so it is too large already; but for a last "\r", which may be the first half of the
      // line break, and so not the record's (the record's end then tells).
      const std::size_t held = end_ - begin_ - (end_ > begin_ && buffer_[end_ - 1] == '\r');
      if (bom_checked_ && held > record_limit_) fail_too_large();
      fill();
      continue;
    }
    if (record_end_ - begin_ > record_limit_) fail_too_large();
    if (bad_ < cursor_) fail_not_utf8();
    record.bytes = std::string_view(buffer_ + begin_, cursor_ - begin_);
    begin_ = cursor_;
    return true;
  }
}

bool CsvReader::fill() {
  std::size_t got = 0;
  try {
    got = file_->encoding() == Encoding::utf8 ? fill_utf8() : fill_latin1();
  } catch (const std::system_error& error) {
    fail_read(error);
  }
  forget_stops();
  if (got == 0) at_eof_ = true;

  if (!bom_checked_) {
    std::string_view bom = file_->encoding() == Encoding::utf8 ? UTF8_BOM : LATIN1_BOM;
    std::string_view head(buffer_ + begin_, end_ - begin_);
    if (head.size() >= bom.size() || at_eof_) {
      has_bom_ = head.substr(0, bom.size()) == bom;
      if (has_bom_) begin_ += bom.size();
      bom_checked_ = true;
    }
  }

  if (file_->encoding() == Encoding::utf8 && bad_ == SIZE_MAX) check_utf8();
  return got != 0;
}

void CsvReader::move_unparsed(char* to) {
  const std::size_t tail = end_ - begin_;
  if (tail > 0 && to != buffer_ + begin_) std::memmove(to, buffer_ + begin_, tail);
  end_ = tail;
  validated_ -= begin_;
  if (bad_ != SIZE_MAX) bad_ -= begin_;
  buffer_offset_ += begin_;
  begin_ = 0;
  buffer_ = to;
}

void CsvReader::keep_half_free() {
  // At least half the buffer free, so a record longer than a block is re-parsed only a
  // logarithmic number of times; the record limit caps the growth.
  if (allocation_ == nullptr) grow(block_);
  if (end_ * 2 > capacity_ && capacity_ < max_capacity_) {
    grow(std::min(capacity_ * 2, max_capacity_));
  }
}

std::size_t CsvReader::fill_utf8() {
  if (in_blocks_) {
    const ReadAhead::Span span = file_->take(block_);
    if (span.size == 0) return 0;
    utf8_known_ = span.utf8_valid_to;
    const std::size_t tail = end_ - begin_;
    if (span.data == buffer_ + end_) {
      move_unparsed(buffer_ + begin_);  // the same block goes on
      use_marks(span, end_);
    } else if (tail <= span.room_before) {
      move_unparsed(span.data - tail);  // the unfinished record, in front of the next block
      use_marks(span, end_);
    } else {
      // A record longer than the room in front of a block goes on in a buffer of its own.
      const std::size_t needed = tail + span.size;
      if (capacity_ < needed) grow(std::max(needed, std::min(max_capacity_, 2 * needed)));
      move_unparsed(allocation_);
      in_blocks_ = false;
      forget_marks();
      std::memcpy(buffer_ + end_, span.data, span.size);
    }
    end_ += span.size;
    return span.size;
  }
  move_unparsed(allocation_);
  keep_half_free();
  const ReadAhead::Span span = file_->take(capacity_ - end_);
  if (span.size == 0) return 0;
  utf8_known_ = span.utf8_valid_to;
  if (end_ <= span.room_before) {
    move_unparsed(span.data - end_);  // the long record is read: back into the blocks
    in_blocks_ = true;
    use_marks(span, end_);
  } else {
    std::memcpy(buffer_ + end_, span.data, span.size);
  }
  end_ += span.size;
  return span.size;
}

std::size_t CsvReader::fill_latin1() {
  if (allocation_ == nullptr) grow(block_);
  move_unparsed(allocation_);
  keep_half_free();
  const ReadAhead::Span span =
      file_->take(std::min((capacity_ - end_) / MAX_UTF8_PER_LATIN1_BYTE, block_));
  end_ += latin1_to_utf8(span.data, span.size, buffer_ + end_);
  return span.size;
}

void CsvReader::use_marks(const ReadAhead::Span& span, std::size_t at) {
  if (span.stop_bits == nullptr || !(span.stops == StopBytes{dialect_.delimiter, dialect_.quote})) {
    forget_marks();
    return;
  }
  marks_ = span.stop_bits;
  marked_from_ = at;
  marked_delta_ = span.stop_bit_origin - at;
}

// Moves validated_ over the new bytes, or sets bad_ at the first byte that is not UTF-8.
void CsvReader::check_utf8() {
  // The read-ahead's thread checked the file from its first byte up to utf8_known_: only what
  // follows is checked here.
  if (utf8_known_ > buffer_offset_ + validated_) {
    validated_ =
        static_cast<std::size_t>(std::min<std::uint64_t>(utf8_known_ - buffer_offset_, end_));
  }
  // The fast check accepts whole runs; whatever it does not accept (a fault, or a sequence the
  // block's end may have cut) goes through the exact routine, which names the first bad byte.
  std::size_t stop = at_eof_ ? end_ : utf8_sequence_boundary(buffer_, validated_, end_);
  if (stop > validated_ && utf8_valid_(buffer_ + validated_, stop - validated_)) validated_ = stop;
  bool invalid = false;
  validated_ += utf8_valid_prefix(buffer_ + validated_, end_ - validated_, invalid);
  // A sequence cut off by the end of the file is as bad as a wrong byte.
  if (invalid || (at_eof_ && validated_ < end_)) bad_ = validated_;
}

// The parse only moves forward between changes to the buffer, so the window starts where the
// last one ended, or at `p` when that is further on.
std::size_t CsvReader::next_stop_in_new_window(std::size_t p) {
  if (p < indexed_to_) p = indexed_to_;
  // The bytes the read-ahead marked are not indexed again.
  const std::size_t unmarked_end = std::min(end_, marked_from_);
  while (p < unmarked_end) {
    const std::size_t to = std::min(unmarked_end, p + STOP_WINDOW);
    stop_count_ = index_stops_(buffer_, p, to, dialect_.delimiter, dialect_.quote, stops_.data());
    stop_next_ = 0;
    indexed_to_ = to;
    if (stop_count_ > 0) return stops_[0];
    p = to;
  }
  return p >= marked_from_ ? next_marked_stop(p) : end_;
}

void CsvReader::reserve_scratch(std::size_t capacity) {
  // Nothing in it is kept from one record to the next, so nothing needs copying.
  std::free(scratch_);
  scratch_ = nullptr;
  scratch_capacity_ = 0;
  scratch_ = static_cast<char*>(std::malloc(capacity));
  if (scratch_ == nullptr) throw std::bad_alloc();
  scratch_capacity_ = capacity;
}

// One record from begin_ on, into `fields` (views into buffer_ and scratch_); cursor_ ends up
// past its line break and record_end_ before it. need_more whenever the record (or a line break
// inside quotes) may go on past end_; `fields` then holds nothing of use.
CsvReader::Parse CsvReader::parse_record(std::vector<std::string_view>& fields) {
  const char* const buf = buffer_;
  const char delimiter = dialect_.delimiter;
  const char quote = dialect_.quote;
  const bool skip_space = dialect_.skip_initial_space;
  // Locals, not members: the stores of the fields might alias them, so the compiler would
  // load each member again after every field.
  const std::size_t end = end_;
  const bool at_eof = at_eof_;
  const std::uint64_t* const marks = marks_;
  const std::size_t marked_from = marked_from_;
  const std::size_t marked_delta = marked_delta_;
  const auto stop_at = [&](std::size_t from) __attribute__((always_inline)) {
    return from < marked_from ? next_stop(from) : marked_stop(marks, marked_delta, from, end);
  };
  std::size_t p = begin_;

  // Lines without any field are no records.
  while (p < end && (buf[p] == '\n' || buf[p] == '\r')) ++p;
  begin_ = p;
  if (p == end) return at_eof ? Parse::end : Parse::need_more;
  if (!bom_checked_ && !at_eof) return Parse::need_more;

  // The rewritten fields never outgrow the bytes they come from.
  if (scratch_capacity_ < end - begin_) reserve_scratch(end - begin_);
  char* const scratch = scratch_;
  std::size_t used = 0;
  std::size_t count = 0;
  const std::size_t known = fields.size();
  const auto add_field = [&](const char* data, std::size_t size) {
    if (count < known) {
      fields[count] = std::string_view(data, size);
    } else {
      fields.emplace_back(data, size);
    }
    ++count;
  };
  const auto copy = [&](std::size_t from, std::size_t to) {
    std::memcpy(scratch + used, buf + from, to - from);
    used += to - from;
  };

  for (;;) {
    if (skip_space) {
      while (p < end && buf[p] == ' ') ++p;
    }
    if (p == end) {
      if (!at_eof) return Parse::need_more;
      add_field(buf + p, 0);
      break;
    }
    if (buf[p] == quote) {
      ++p;
      std::size_t segment = p;
      const std::size_t scratch_start = used;
      bool copied = false;
      for (;;) {
        // Line breaks inside quotes belong to the value as they are, so only a quote stops.
        p = stop_at(p);
        while (p < end && buf[p] != quote) p = stop_at(p + 1);
        if (p == end) {
          if (!at_eof) return Parse::need_more;
          if (end - begin_ > record_limit_) fail_too_large();
          // A quote still open at the end of the file would swallow every later row into
          // one value without a word; the file is refused instead.
          fail_unclosed_quote();
        }
        if (p + 1 == end && !at_eof) return Parse::need_more;
        if (p + 1 < end && buf[p + 1] == quote) {
          copy(segment, p + 1);
          copied = true;
          p += 2;
          segment = p;
          continue;
        }
        const std::size_t content_end = p++;
        if (p == end || buf[p] == delimiter || buf[p] == '\n' || buf[p] == '\r') {
          if (copied) {
            copy(segment, content_end);
            add_field(scratch + scratch_start, used - scratch_start);
          } else {
            add_field(buf + segment, content_end - segment);
          }
        } else {
          // Text after the closing quote joins the field, unquoted.
          copy(segment, content_end);
          const std::size_t tail = p;
          p = stop_at(p);
          while (p < end && buf[p] == quote) p = stop_at(p + 1);
          if (p == end && !at_eof) return Parse::need_more;
          copy(tail, p);
          add_field(scratch + scratch_start, used - scratch_start);
        }
        break;
      }
    } else {
      const std::size_t start = p;
      p = stop_at(p);
      while (p < end && buf[p] == quote) p = stop_at(p + 1);
      if (p == end && !at_eof) return Parse::need_more;
      add_field(buf + start, p - start);
    }
    if (p == end) break;
    if (buf[p] == delimiter) {
      ++p;
      continue;
    }
    // A "\r" at the buffer's end may be the first half of a "\r\n": the record's bytes end
    // with the whole line break.
    if (buf[p] == '\r' && p + 1 == end && !at_eof) return Parse::need_more;
    fields.resize(count);
    record_end_ = p;
    if (buf[p++] == '\r' && p < end && buf[p] == '\n') ++p;
    cursor_ = p;
    return Parse::record;
  }
  fields.resize(count);
  record_end_ = p;
  cursor_ = p;
  return Parse::record;
}

void CsvReader::split(std::string_view bytes, std::vector<std::string_view>& fields) {
  // parse_record only reads the bytes; a whole record at the "end of the file" never asks for
  // more, and was checked as UTF-8 when it was read.
  buffer_ = const_cast<char*>(bytes.data());
  begin_ = 0;
  end_ = validated_ = bytes.size();
  bad_ = SIZE_MAX;
  at_eof_ = bom_checked_ = true;
  forget_stops();
  forget_marks();
  parse_record(fields);
}

void CsvReader::fail_not_utf8() {
  const std::size_t line = line_at(*file_, buffer_offset_ + bad_, std::nothrow);
  throw NotUtf8(fmt::format(
      "Line {} of {} could not be decoded as UTF-8. Please save the file as UTF-8 and try again.",
      line, file_->path()));
}

void CsvReader::fail_unclosed_quote() {
  if (header_read_) {
    throw ReadFault(fmt::format(
        "Row {} of {} opens a quoted value that is never closed. Please check the file.",
        row_number_ + 1, file_->path()));
  }
  throw ReadFault(fmt::format(
      "The header of {} opens a quoted value that is never closed. Please check the file.",
      file_->path()));
}

void CsvReader::fail_too_large() {
  if (header_read_) {
    throw ReadFault(fmt::format("Row {} of {} is larger than 64 MiB. Please check the file.",
                                row_number_ + 1, file_->path()));
  }
  throw ReadFault(
      fmt::format("The header of {} is larger than 64 MiB. Please check the file.", file_->path()));
}

void CsvReader::fail_read(const std::system_error& error) {
  throw ReadFault(read_failure(*file_, error));
}

}  // namespace morv::csv_input
