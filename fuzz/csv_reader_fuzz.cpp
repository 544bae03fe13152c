// Fuzzes the record reader against a plain character-by-character reference of the same
// reading rules. The first input byte picks the dialect, the encoding and the buffer size; the
// rest is the file. Checked: no crash or sanitizer report; the records, header and row numbers
// equal the reference's; a refusal happens exactly when the reference finds bytes that are not
// UTF-8 or a quote left open, and only the records before the fault are delivered; the second
// pass (restart) reads the same rows; dialect detection keeps its promises on the first line.
// The validation pass and the row mapping run over the same file too, to catch crashes there.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/run_aborted.h"
#include "csv_input/column_plan.h"
#include "csv_input/csv_reader.h"
#include "csv_input/dialect.h"
#include "csv_input/row.h"
#include "csv_input/row_mapping.h"
#include "csv_input/validate.h"

namespace {

using namespace morv::csv_input;

struct Expected {
  std::vector<std::vector<std::string>> records;
  std::vector<std::size_t> ends;  // input offset just past each record
  bool unclosed_quote = false;
};

Expected reference_read(const std::string& text, std::size_t start, const Dialect& dialect) {
  enum State { start_record, start_field, in_field, in_quoted, quote_in_quoted };
  Expected out;
  std::vector<std::string> fields;
  std::string field;
  State state = start_record;
  auto end_record = [&](std::size_t end) {
    fields.push_back(field);
    field.clear();
    out.records.push_back(fields);
    out.ends.push_back(end);
    fields.clear();
    state = start_record;
  };
  std::size_t i = start;
  while (i < text.size()) {
    char c = text[i];
    bool line_break = c == '\n' || c == '\r';
    // The offset past a line break, "\r\n" taken as one.
    std::size_t after = i + 1 + (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    switch (state) {
      case start_record:
        if (line_break) {
          ++i;
          continue;
        }
        state = start_field;
        continue;
      case start_field:
        if (dialect.skip_initial_space && c == ' ') {
          ++i;
        } else if (c == dialect.quote) {
          state = in_quoted;
          ++i;
        } else if (c == dialect.delimiter) {
          fields.push_back(field);
          field.clear();
          ++i;
        } else if (line_break) {
          end_record(after);
          i = after;
        } else {
          field += c;
          state = in_field;
          ++i;
        }
        continue;
      case in_field:
        if (c == dialect.delimiter) {
          fields.push_back(field);
          field.clear();
          state = start_field;
          ++i;
        } else if (line_break) {
          end_record(after);
          i = after;
        } else {
          field += c;
          ++i;
        }
        continue;
      case in_quoted:
        if (c == dialect.quote) {
          state = quote_in_quoted;
          ++i;
        } else if (c == '\r') {
          field += '\n';
          i = after;
        } else {
          field += c;
          ++i;
        }
        continue;
      case quote_in_quoted:
        if (c == dialect.quote) {
          field += c;
          state = in_quoted;
          ++i;
        } else if (c == dialect.delimiter) {
          fields.push_back(field);
          field.clear();
          state = start_field;
          ++i;
        } else if (line_break) {
          end_record(after);
          i = after;
        } else {
          field += c;
          state = in_field;
          ++i;
        }
        continue;
    }
  }
  if (state == in_quoted) {
    out.unclosed_quote = true;
  } else if (state != start_record) {
    end_record(text.size());
  }
  return out;
}

class NoInput : public morv::base::LineSource {
 public:
  Result read_line(std::string&) override { return Result::end_of_input; }
};

int memory_file() {
  static int fd = memfd_create("csv_reader_fuzz", 0);
  return fd;
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Dialect dialect{(selector & 1) ? ';' : ',', (selector & 2) ? '\'' : '"',
                        (selector & 4) != 0};
  const Encoding encoding = (selector & 8) ? Encoding::latin1 : Encoding::utf8;
  const std::size_t block = 16 + (selector >> 4) * 5;

  // Detection on the first line: a dialect only when the line holds its delimiter, and spaces
  // skipped only when every such delimiter has one after it.
  {
    std::string_view line(raw);
    line = line.substr(0, line.find_first_of("\r\n"));
    auto detected = detect_dialect(line);
    bool has_candidate = line.find_first_of(",;") != std::string_view::npos;
    if (detected.has_value() != has_candidate) fail("detection without a delimiter");
    if (detected) {
      if (line.find(detected->delimiter) == std::string_view::npos) fail("delimiter not in line");
      if (detected->quote != '"' && detected->quote != '\'') fail("quote character");
      std::string spaced = std::string(1, detected->delimiter) + " ";
      bool every = true;
      for (std::size_t at = line.find(detected->delimiter); at != std::string_view::npos;
           at = line.find(detected->delimiter, at + 1)) {
        every = every && line.compare(at, 2, spaced) == 0;
      }
      if (detected->skip_initial_space != every) fail("space skipping");
    }
  }

  int fd = memory_file();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, raw.data(), raw.size(), 0) != ssize_t(raw.size())) {
    fail("memfd write");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  // What the reader should see: the UTF-8 text (converted for ISO-8859-1), its mark dropped.
  std::string text = raw;
  std::size_t bad = std::string::npos;
  if (encoding == Encoding::latin1) {
    text.resize(raw.size() * 2);
    text.resize(latin1_to_utf8(raw.data(), raw.size(), text.data()));
  } else {
    bool invalid = false;
    std::size_t valid = utf8_valid_prefix(raw.data(), raw.size(), invalid);
    if (valid < raw.size()) bad = valid;
  }
  const std::string bom = encoding == Encoding::utf8 ? "\xEF\xBB\xBF" : "\xC3\xAF\xC2\xBB\xC2\xBF";
  const std::size_t start = text.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
  const Expected expected = reference_read(text, start, dialect);

  // A refusal comes exactly with bytes that are not UTF-8 or a quote left open; before it, the
  // reader delivers every record that ends before the first bad byte (all complete records when
  // the quote is the fault).
  const bool must_fail = bad != std::string::npos || expected.unclosed_quote;
  std::size_t want = 0;
  while (want < expected.ends.size() && expected.ends[want] <= bad) ++want;

  std::ostringstream out, err;
  NoInput in;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console(out, err, in, false, false, interrupts);
  auto file = InputFile::open(path, encoding);

  for (int pass = 0; pass < 2; ++pass) {
    file->rewind();
    CsvReader reader(*file, dialect, block);
    std::vector<std::vector<std::string>> got;
    bool failed = false;
    try {
      if (pass == 0) {
        reader.read_header();
        if (!reader.fieldnames().empty()) got.push_back(reader.fieldnames());
      } else {
        reader.read_header();
        reader.restart();
        if (!reader.fieldnames().empty()) got.push_back(reader.fieldnames());
      }
      Record record;
      Row row;
      const ColumnPlan plan(reader.header());
      while (reader.next(record)) {
        if (record.row_number != got.size()) {
          fprintf(stderr, "pass %d row %zu got %zu\n", pass, record.row_number, got.size());
          fail("row number");
        }
        got.emplace_back(record.fields.begin(), record.fields.end());
        if (got.size() < 8) {
          row.assign(reader, record);
          if (row.entry_count() != reader.header().entry_count() + row.has_extras()) {
            fail("entry count");
          }
          map_row(row, plan);
        }
      }
    } catch (const ReadFault&) {
      failed = true;
    }
    if (failed != must_fail) fail("refusal differs from the reference");
    if (got.size() != want) fail("record count");
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != expected.records[i]) fail("record content");
    }
    if (failed) break;
  }

  // The whole validation pass: it may refuse, never crash.
  try {
    morv::csv_input::validate(*file, console, interrupts);
  } catch (const morv::base::RunAborted&) {
  }
  return 0;
}
