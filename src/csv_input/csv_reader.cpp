#include "csv_input/csv_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>


namespace morv::csv_input {

namespace {

// The byte-order mark read as ISO-8859-1 and converted.
constexpr std::string_view LATIN1_BOM = "\xC3\xAF\xC2\xBB\xC2\xBF";

}  // namespace

CsvReader::CsvReader(InputFile& file, Dialect dialect, std::size_t block)
    : file_(file), dialect_(dialect), buffer_(block < 16 ? 16 : block) {}

CsvReader::~CsvReader() = default;

void CsvReader::reset() {
  begin_ = end_ = validated_ = cursor_ = 0;
  bad_ = SIZE_MAX;
  buffer_offset_ = 0;
  at_eof_ = false;
  bom_checked_ = false;
  row_number_ = 0;
}

void CsvReader::read_header() {
  if (header_read_) return;
  Record header;
  if (read_record(header)) {
    header_ = Header(std::vector<std::string>(header.fields.begin(), header.fields.end()));
  }
  header_read_ = true;
}

void CsvReader::restart() {
  try {
    file_.rewind();
  } catch (const std::system_error& error) {
    fail_read(error);
  }
  reset();
  Record header;
  if (read_record(header) && !header_read_) {
    header_ = Header(std::vector<std::string>(header.fields.begin(), header.fields.end()));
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
    Parse result = parse_record();
    if (result == Parse::end) return false;
    if (result == Parse::need_more) {
      fill();
      continue;
    }
    if (bad_ < cursor_) fail_not_utf8();
    record.fields.resize(spans_.size());
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      const Span& span = spans_[i];
      const char* base = span.in_scratch ? scratch_.data() : buffer_.data();
      record.fields[i] = std::string_view(base + span.offset, span.size);
    }
    begin_ = cursor_;
    return true;
  }
}

bool CsvReader::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    validated_ -= begin_;
    if (bad_ != SIZE_MAX) bad_ -= begin_;
    buffer_offset_ += begin_;
    begin_ = 0;
  }
  // Keep at least half the buffer free, so a record longer than a block is re-parsed only a
  // logarithmic number of times.
  if (end_ * 2 > buffer_.size()) buffer_.resize(buffer_.size() * 2);

  std::size_t got = 0;
  try {
    if (file_.encoding() == Encoding::utf8) {
      got = file_.read(buffer_.data() + end_, buffer_.size() - end_);
      end_ += got;
    } else {
      raw_.resize((buffer_.size() - end_) / 2);
      got = file_.read(raw_.data(), raw_.size());
      end_ += latin1_to_utf8(raw_.data(), got, buffer_.data() + end_);
    }
  } catch (const std::system_error& error) {
    fail_read(error);
  }
  if (got == 0) at_eof_ = true;

  if (!bom_checked_) {
    std::string_view bom = file_.encoding() == Encoding::utf8 ? UTF8_BOM : LATIN1_BOM;
    std::string_view head(buffer_.data() + begin_, end_ - begin_);
    if (head.size() >= bom.size() || at_eof_) {
      if (head.substr(0, bom.size()) == bom) begin_ += bom.size();
      bom_checked_ = true;
    }
  }

  if (file_.encoding() == Encoding::utf8 && bad_ == SIZE_MAX) {
    bool invalid = false;
    std::size_t valid = utf8_valid_prefix(buffer_.data() + validated_, end_ - validated_, invalid);
    validated_ += valid;
    // A sequence cut off by the end of the file is as bad as a wrong byte.
    if (invalid || (at_eof_ && validated_ < end_)) bad_ = validated_;
  }
  return got != 0;
}

// One record from begin_ on, into spans_ and scratch_; cursor_ ends up past its line break.
// need_more whenever the record (or a line break inside quotes) may go on past end_.
CsvReader::Parse CsvReader::parse_record() {
  const char* buf = buffer_.data();
  const char delimiter = dialect_.delimiter;
  const char quote = dialect_.quote;
  const bool skip_space = dialect_.skip_initial_space;
  std::size_t p = begin_;

  // Lines without any field are no records. A "\r\n" split by the buffer's end reads as "\r"
  // and then an empty line, which is skipped just the same.
  while (p < end_ && (buf[p] == '\n' || buf[p] == '\r')) ++p;
  begin_ = p;
  if (p == end_) return at_eof_ ? Parse::end : Parse::need_more;
  if (!bom_checked_ && !at_eof_) return Parse::need_more;

  spans_.clear();
  scratch_.clear();
  for (;;) {
    if (skip_space) {
      while (p < end_ && buf[p] == ' ') ++p;
    }
    if (p == end_) {
      if (!at_eof_) return Parse::need_more;
      spans_.push_back({false, p, 0});
      break;
    }
    if (buf[p] == quote) {
      ++p;
      std::size_t segment = p;
      std::size_t scratch_start = scratch_.size();
      bool copied = false;
      for (;;) {
        while (p < end_ && buf[p] != quote && buf[p] != '\r') ++p;
        if (p == end_) {
          if (!at_eof_) return Parse::need_more;
          // A quote still open at the end of the file would swallow every later row into
          // one value without a word; the file is refused instead.
          fail_unclosed_quote();
        }
        if (p + 1 == end_ && !at_eof_) return Parse::need_more;
        if (buf[p] == '\r') {
          scratch_.append(buf + segment, p - segment);
          scratch_.push_back('\n');
          copied = true;
          ++p;
          if (p < end_ && buf[p] == '\n') ++p;
          segment = p;
          continue;
        }
        if (p + 1 < end_ && buf[p + 1] == quote) {
          scratch_.append(buf + segment, p + 1 - segment);
          copied = true;
          p += 2;
          segment = p;
          continue;
        }
        std::size_t content_end = p++;
        if (p == end_ || buf[p] == delimiter || buf[p] == '\n' || buf[p] == '\r') {
          if (copied) {
            scratch_.append(buf + segment, content_end - segment);
            spans_.push_back({true, scratch_start, scratch_.size() - scratch_start});
          } else {
            spans_.push_back({false, segment, content_end - segment});
          }
        } else {
          // Text after the closing quote joins the field, unquoted.
          scratch_.append(buf + segment, content_end - segment);
          std::size_t tail = p;
          while (p < end_ && buf[p] != delimiter && buf[p] != '\n' && buf[p] != '\r') ++p;
          if (p == end_ && !at_eof_) return Parse::need_more;
          scratch_.append(buf + tail, p - tail);
          spans_.push_back({true, scratch_start, scratch_.size() - scratch_start});
        }
        break;
      }
    } else {
      std::size_t start = p;
      while (p < end_ && buf[p] != delimiter && buf[p] != '\n' && buf[p] != '\r') ++p;
      if (p == end_ && !at_eof_) return Parse::need_more;
      spans_.push_back({false, start, p - start});
    }
    if (p == end_) break;
    if (buf[p] == delimiter) {
      ++p;
      continue;
    }
    if (buf[p++] == '\r' && p < end_ && buf[p] == '\n') ++p;
    break;
  }
  cursor_ = p;
  return Parse::record;
}

void CsvReader::fail_not_utf8() {
  // Physical line of the bad byte: count the line breaks before it.
  std::uint64_t target = buffer_offset_ + bad_;
  std::uint64_t offset = 0;
  std::size_t line = 1;
  bool after_cr = false;
  char block[65536];
  while (offset < target) {
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, target - offset));
    std::size_t got = 0;
    try {
      got = file_.read_at(offset, block, want);
    } catch (const std::system_error&) {
      break;
    }
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      if (block[i] == '\r') {
        ++line;
        after_cr = true;
      } else {
        if (block[i] == '\n' && !after_cr) ++line;
        after_cr = false;
      }
    }
    offset += got;
  }
  throw ReadFault(fmt::format(
      "Line {} of {} could not be decoded as UTF-8. Please save the file as UTF-8 and try again.",
      line, file_.path()));
}

void CsvReader::fail_unclosed_quote() {
  if (header_read_) {
    throw ReadFault(fmt::format(
        "Row {} of {} opens a quoted value that is never closed. Please check the file.",
        row_number_ + 1, file_.path()));
  }
  throw ReadFault(fmt::format(
      "The header of {} opens a quoted value that is never closed. Please check the file.",
      file_.path()));
}

void CsvReader::fail_read(const std::system_error& error) {
  throw ReadFault(fmt::format("Could not read {}: {}", file_.path(), error.code().message()));
}

}  // namespace morv::csv_input
