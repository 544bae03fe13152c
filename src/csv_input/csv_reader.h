#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "csv_input/dialect.h"
#include "csv_input/header.h"
#include "csv_input/input_file.h"

namespace morv::csv_input {

// A record the reader cannot deliver (bytes not UTF-8, a quote never closed, a read error); the
// message is ready for print_error.
class ReadFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One CSV record; the views stay valid until the reader's next read.
struct Record {
  std::vector<std::string_view> fields;
  std::size_t row_number = 0;  // 1 for the first row after the header; blank lines not counted
};

// Streams the records of `file` through a large buffer, in `dialect`. Quoting follows RFC 4180
// (a field opening with the quote character is quoted, a doubled quote inside is one quote,
// delimiters and line breaks inside belong to the field), leniently: a quote inside an unquoted
// field is an ordinary character and text after a closing quote is appended to the field.
// "\r\n", "\r" and "\n" end a record; inside quotes each of them is kept as "\n". Lines without
// any field are skipped. A leading UTF-8 byte-order mark is dropped. UTF-8 input is checked as
// it is read; ISO-8859-1 input is converted to UTF-8.
class CsvReader {
 public:
  static constexpr std::size_t DEFAULT_BLOCK = 1 << 20;

  // Reads nothing yet. `block` is the initial buffer size (tests use tiny ones).
  CsvReader(InputFile& file, Dialect dialect, std::size_t block = DEFAULT_BLOCK);
  ~CsvReader();
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  const Dialect& dialect() const { return dialect_; }
  // Reads the header record once (the first record; none in an empty file). Throws ReadFault.
  void read_header();
  // Header names in file order, repeats kept; empty before read_header().
  const std::vector<std::string>& fieldnames() const { return header_.names(); }
  const Header& header() const { return header_; }

  // Back to the start of the file, past the header record (the upload pass calls this).
  // Throws ReadFault.
  void restart();
  // The next row record; false at the end. Reads the header first if that was not done. A
  // record holding bytes that are not UTF-8 (UTF-8 input), a quote left open at the end of the
  // file, or a read error: ReadFault, which the caller reports.
  bool next(Record& record);

 private:
  struct Span {
    bool in_scratch;
    std::size_t offset;
    std::size_t size;
  };
  enum class Parse { record, need_more, end };

  Parse parse_record();
  bool read_record(Record& record);
  // Moves the unparsed tail to the buffer's start and appends a block; false at the end of file.
  bool fill();
  void reset();
  [[noreturn]] void fail_not_utf8();
  [[noreturn]] void fail_unclosed_quote();
  [[noreturn]] void fail_read(const std::system_error& error);

  InputFile& file_;
  Dialect dialect_;
  Header header_;
  bool header_read_ = false;

  std::vector<char> buffer_;
  std::size_t begin_ = 0;            // start of the unparsed data in buffer_
  std::size_t end_ = 0;              // end of the data in buffer_
  std::size_t validated_ = 0;        // UTF-8 checked up to here
  std::size_t bad_ = SIZE_MAX;       // first byte that is not UTF-8, if any
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0] (UTF-8 input only)
  bool at_eof_ = false;
  bool bom_checked_ = false;
  std::vector<char> raw_;  // ISO-8859-1 bytes before conversion

  std::vector<Span> spans_;
  std::string scratch_;  // fields that had to be rewritten (doubled quotes, line breaks)
  std::size_t cursor_ = 0;
  std::size_t row_number_ = 0;
};

}  // namespace morv::csv_input
