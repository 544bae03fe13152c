// Fuzzes the record reader against a plain character-by-character reference of the same
// reading rules. The first input byte picks the dialect, the encoding and the buffer size; the
// rest is the file. Checked, for the AVX2 scan and the plain C++ one alike: no crash or
// sanitizer report; the records, header and row numbers equal the reference's; a refusal
// happens exactly when the reference finds bytes that are not UTF-8, a quote left open or a
// record over the size limit (the default one, and a small one the input's second byte picks),
// with the same kind of message, and only the records before the fault are delivered; the
// second pass (restart) reads the same rows; the fast UTF-8 check agrees with the exact one;
// dialect detection keeps its promises on the first line. The validation pass and the row
// mapping run over the same file too, to catch crashes there.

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
#include "csv_input/structural_scan.h"
#include "csv_input/validate.h"
#include "csv_input/windows_1252.h"

namespace {

using namespace morv::csv_input;

struct Expected {
  std::vector<std::vector<std::string>> records;
  std::vector<std::size_t> starts;        // input offset of each record's first byte
  std::vector<std::size_t> content_ends;  // ... of its line break (the end of the input: none)
  std::vector<std::size_t> ends;          // ... just past its line break
  bool unclosed_quote = false;
  std::size_t unclosed_start = 0;  // where the record with the open quote starts
};

Expected reference_read(const std::string& text, std::size_t start, const Dialect& dialect) {
  enum State { start_record, start_field, in_field, in_quoted, quote_in_quoted };
  Expected out;
  std::vector<std::string> fields;
  std::string field;
  State state = start_record;
  std::size_t record_start = 0;
  auto end_record = [&](std::size_t content_end, std::size_t end) {
    fields.push_back(field);
    field.clear();
    out.records.push_back(fields);
    out.starts.push_back(record_start);
    out.content_ends.push_back(content_end);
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
        record_start = i;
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
          end_record(i, after);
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
          end_record(i, after);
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
          end_record(i, after);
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
    out.unclosed_start = record_start;
  } else if (state != start_record) {
    end_record(text.size(), text.size());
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

enum class Fault { none, not_utf8, unclosed_quote, too_large };

Fault fault_of(const std::string& message) {
  if (message.find("could not be decoded as UTF-8") != std::string::npos) return Fault::not_utf8;
  if (message.find("never closed") != std::string::npos) return Fault::unclosed_quote;
  if (message.find("larger than 64 MiB") != std::string::npos) return Fault::too_large;
  fail("unknown refusal");
}

// What the reader must do with a record limit of `limit`: deliver the first `delivered` records,
// then refuse with `fault`. A record over the limit is refused whatever else it holds; bytes
// that are not UTF-8 are refused with the record that holds them or follows them.
struct Outcome {
  std::size_t delivered = 0;
  Fault fault = Fault::none;
};

Outcome expected_outcome(const Expected& expected, std::size_t text_size, std::size_t bad,
                         std::size_t limit) {
  Outcome outcome;
  for (std::size_t i = 0; i < expected.records.size(); ++i) {
    if (expected.content_ends[i] - expected.starts[i] > limit) {
      outcome.fault = Fault::too_large;
      return outcome;
    }
    if (bad != std::string::npos && bad < expected.ends[i]) {
      outcome.fault = Fault::not_utf8;
      return outcome;
    }
    ++outcome.delivered;
  }
  if (expected.unclosed_quote) {
    outcome.fault =
        text_size - expected.unclosed_start > limit ? Fault::too_large : Fault::unclosed_quote;
  }
  return outcome;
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
    text.resize(raw.size() * MAX_UTF8_PER_LATIN1_BYTE);
    text.resize(latin1_to_utf8(raw.data(), raw.size(), text.data()));
  } else {
    bool invalid = false;
    std::size_t valid = utf8_valid_prefix(raw.data(), raw.size(), invalid);
    if (valid < raw.size()) bad = valid;
  }
  const std::string bom =
      encoding == Encoding::utf8 ? std::string(UTF8_BOM) : "\xC3\xAF\xC2\xBB\xC2\xBF";
  const std::size_t start = text.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
  const Expected expected = reference_read(text, start, dialect);

  // The fast UTF-8 check accepts exactly what the exact routine accepts.
  if (!scalar_scan_forced() && utf8_check()(raw.data(), raw.size()) != is_valid_utf8(raw)) {
    fail("fast UTF-8 check differs");
  }

  std::ostringstream out, err;
  NoInput in;
  morv::base::ManualInterrupts interrupts;
  morv::base::Console console(out, err, in, false, false, interrupts);
  // The read-ahead's blocks end anywhere too: from 1 to 37 bytes, with 0 to 21 bytes of room in
  // front of each (the second byte of the input picks them).
  const std::uint8_t shape = raw.empty() ? 0 : static_cast<std::uint8_t>(raw[0]);
  auto file = InputFile::open(path, encoding,
                              ReadLayout{1u + (shape & 0x0Fu) * 2u, ((shape >> 4) & 0x07u) * 3u});

  const std::size_t small_limit = raw.size() > 1 ? 4 + static_cast<std::uint8_t>(raw[1]) % 64 : 8;
  struct Run {
    std::size_t limit;
    bool scalar;
    int passes;
  } runs[] = {{MAX_RECORD_BYTES, false, 2},
              {MAX_RECORD_BYTES, true, 2},
              {small_limit, false, 1},
              {small_limit, true, 1}};
  for (const Run& run : runs) {
    const Outcome want = expected_outcome(expected, text.size(), bad, run.limit);
    force_scalar_scan(run.scalar);
    for (int pass = 0; pass < run.passes; ++pass) {
      file->rewind();
      CsvReader reader(*file, dialect, block, run.limit);
      std::vector<std::vector<std::string>> got;
      Fault fault = Fault::none;
      try {
        reader.read_header();
        if (pass == 1) reader.restart();
        if (!reader.fieldnames().empty()) got.push_back(reader.fieldnames());
        Record record;
        Row row;
        const ColumnPlan plan(reader.header());
        while (reader.next(record)) {
          if (record.row_number != got.size()) {
            fprintf(stderr, "pass %d row %zu got %zu\n", pass, record.row_number, got.size());
            fail("row number");
          }
          // The record's bytes run from its first byte through its whole line break.
          const std::size_t k = got.size();
          if (k < expected.records.size() &&
              record.bytes != std::string_view(text).substr(
                                  expected.starts[k], expected.ends[k] - expected.starts[k])) {
            fail("record bytes");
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
      } catch (const ReadFault& read_fault) {
        fault = fault_of(read_fault.what());
      }
      if (fault != want.fault) {
        fprintf(stderr, "limit %zu scalar %d pass %d: fault %d, want %d\n", run.limit,
                int(run.scalar), pass, int(fault), int(want.fault));
        fail("refusal differs from the reference");
      }
      if (got.size() != want.delivered) fail("record count");
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i] != expected.records[i]) fail("record content");
      }
      if (fault != Fault::none) break;
    }
  }
  force_scalar_scan(false);

  // The whole validation pass: it may refuse, never crash.
  try {
    morv::csv_input::validate(*file, console, interrupts);
  } catch (const morv::base::RunAborted&) {
  }
  return 0;
}
