/*
 * Runs CsvReader over small scratch files and compares the header, rows, record bytes and fault
 * texts with written-out expectations, or with the outcome of another buffer size, scan or file
 * layout. Each test writes a file, opens it as an InputFile and builds a reader on that, so the
 * input has to outlive the reader. Two helpers drain a reader: one collects everything, the other
 * counts rows up to the fault. Because a record's views die at the next read, whatever is compared
 * later is copied inside the read loop. The last tests check opening, rewinding and UTF-8 validity
 * without a CsvReader.
 */
#include "csv_input/csv_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "csv_input/structural_scan.h"
#include "csv_input/test_files.h"

namespace morv::csv_input {
namespace {

using testing::ScratchFile;
using Rows = std::vector<std::vector<std::string>>;

// Owns its strings, so a result can still be compared after the reader has moved on or started
// another pass.
struct ReadResult {
  std::vector<std::string> header;
  Rows rows;
  std::vector<std::size_t> numbers;
};

ReadResult read_all(CsvReader& reader, bool restart) {
  ReadResult result;
  // Both branches leave the reader just past the header record, so the loop below sees the same
  // rows on a first pass and on a repeated one.
  if (restart) {
    reader.restart();
  } else {
    reader.read_header();
  }
  result.header = reader.fieldnames();
  Record record;
  while (reader.next(record)) {
    // Builds a std::string from each view; keeping the views would leave them dangling once next()
    // refills the buffer.
    result.rows.emplace_back(record.fields.begin(), record.fields.end());
    result.numbers.push_back(record.row_number);
  }
  return result;
}

// The rows delivered before the reader gave up, and its fault ("" when it read to the end).
std::pair<std::size_t, std::string> rows_until_fault(CsvReader& reader) {
  // Declared outside the try block so that the count of rows already delivered survives the throw.
  std::size_t rows = 0;
  try {
    // next() reads the header itself when nobody has, so a fault in the header is caught here too
    // and comes back with 0 rows.
    Record record;
    while (reader.next(record)) ++rows;
  } catch (const ReadFault& fault) {
    return {rows, fault.what()};
  }
  return {rows, ""};
}

TEST(CsvReader, Records) {
  // The third member makes the reader drop spaces after a delimiter. Under `comma`, `1, "x"` gives
  // the field ` "x"`, since the space comes first and the quote is then ordinary text; under
  // `spaced` a quote after the spaces still opens a quoted field.
  const Dialect comma{',', '"', false};
  const Dialect semicolon{';', '"', false};
  const Dialect spaced{',', '"', true};
  const Dialect single{',', '\'', false};
  struct Case {
    const char* name;
    Dialect dialect;
    std::string input;
    std::vector<std::string> header;
    // A line holding only `""` is a record with one empty field, and `,` is one with two; only a
    // line with nothing on it is skipped. In `"ab"cd"e` the second quote closes the field, `cd` is
    // appended, and the third quote is plain text by then, giving `abcd"e`.
    Rows rows;
  } cases[] = {
      {"plain LF",
       comma,
       "sku,name\nA1,Chair\nA2,Table\n",
       {"sku", "name"},
       {{"A1", "Chair"}, {"A2", "Table"}}},
      {"CRLF, no final break",
       comma,
       "sku,name\r\nA1,Chair\r\nA2,Table",
       {"sku", "name"},
       {{"A1", "Chair"}, {"A2", "Table"}}},
      {"CR only", comma, "sku,name\rA1,Chair\r", {"sku", "name"}, {{"A1", "Chair"}}},
      {"quoted with delimiter and doubled quotes",
       comma,
       "sku,name\n\"A,1\",\"9\"\" x 12\"\"\"\n",
       {"sku", "name"},
       {{"A,1", "9\" x 12\""}}},
      {"line breaks inside quotes kept as they are",
       comma,
       "sku,desc\nA1,\"one\r\ntwo\nthree\rfour\"\nA2,x\n",
       {"sku", "desc"},
       {{"A1", "one\r\ntwo\nthree\rfour"}, {"A2", "x"}}},
      {"quoted value starting with a line break",
       comma,
       "a,b\n\"\nMetal\",\"\"\n",
       {"a", "b"},
       {{"\nMetal", ""}}},
      {"blank lines skipped",
       comma,
       "a,b\n\n\r\n1,2\n\n\n3,4\n\n",
       {"a", "b"},
       {{"1", "2"}, {"3", "4"}}},
      {"empty fields and lone delimiter", comma, "a,b\n,\n\"\"\n", {"a", "b"}, {{"", ""}, {""}}},
      {"short and long records kept as read",
       comma,
       "a,b\n1\n1,2,3\n",
       {"a", "b"},
       {{"1"}, {"1", "2", "3"}}},
      {"stray quotes in unquoted fields are text",
       comma,
       "a,b\n5\" pipe,it's\n",
       {"a", "b"},
       {{"5\" pipe", "it's"}}},
      {"text after a closing quote joins the field",
       comma,
       "a,b\n\"ab\"cd\"e,\"x\" \n",
       {"a", "b"},
       {{"abcd\"e", "x "}}},
      {"backslashes are ordinary",
       comma,
       "a,b\n\"1.5\\\"\"\"\"}\",z\n",
       {"a", "b"},
       {{"1.5\\\"\"}", "z"}}},
      {"semicolon file with commas in values",
       semicolon,
       "sku;name\nA1;x,y,z\n",
       {"sku", "name"},
       {{"A1", "x,y,z"}}},
      {"space after delimiter skipped",
       spaced,
       "a, b\n1,   \"x, y\", 3\n",
       {"a", "b"},
       {{"1", "x, y", "3"}}},
      {"spaces kept without skipping", comma, "a,b\n1, \"x\"\n", {"a", "b"}, {{"1", " \"x\""}}},
      {"single quote character",
       single,
       "a,b\n'x,y','it''s'\n\"q\",2\n",
       {"a", "b"},
       {{"x,y", "it's"}, {"\"q\"", "2"}}},
      {"byte-order mark dropped",
       comma,
       "\xEF\xBB\xBFsku,name\nA1,B\n",
       {"sku", "name"},
       {{"A1", "B"}}},
      {"a mark later on is text",
       comma,
       "a,b\n\xEF\xBB\xBF"
       "1,2\n",
       {"a", "b"},
       {{"\xEF\xBB\xBF"
         "1",
         "2"}}},
      {"multi-byte text",
       comma,
       "sku,name\n\xD0\x90,Gr\xC3\xB6\xC3\x9F"
       "e\n",
       {"sku", "name"},
       {{"\xD0\x90",
         "Gr\xC3\xB6\xC3\x9F"
         "e"}}},
      {"header only", comma, "sku,name", {"sku", "name"}, {}},
      {"empty file", comma, "", {}, {}},
  };
  for (const auto& c : cases) {
    // 16 bytes is shorter than most of these inputs, while the default size is larger than all of
    // them.
    for (std::size_t block : {std::size_t{16}, CsvReader::DEFAULT_BLOCK}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      ScratchFile file("records.csv", c.input);
      auto input = InputFile::open(file.path());
      CsvReader reader(*input, c.dialect, block);
      // The second round reuses the same reader, so restart() must reset the row count and the
      // parse position and keep the header names.
      for (bool restart : {false, true}) {
        ReadResult got = read_all(reader, restart);
        EXPECT_EQ(got.header, c.header);
        EXPECT_EQ(got.rows, c.rows);
        for (std::size_t i = 0; i < got.numbers.size(); ++i) EXPECT_EQ(got.numbers[i], i + 1);
      }
    }
  }
}

// Line breaks inside quotes are the value's, byte for byte, and a record's bytes end with its
// whole line break, wherever the buffer's end cuts the file (every block size from 16 to 48).
TEST(CsvReader, LineBreaksStayAsTheFileHoldsThem) {
  struct Case {
    const char* name;
    std::string input;
    Rows rows;
    // Bytes keep what the value loses: a doubled quote stays two characters here and is one in
    // `rows`. The last row of the final case has no line break, so its bytes stop at the closing
    // quote; the "\r" before that quote belongs to the value.
    std::vector<std::string> bytes;  // each row's, as Record::bytes gives them
  } cases[] = {
      {"LF",
       "sku,desc\nA1,\"a\nb\"\nA2,x\n",
       {{"A1", "a\nb"}, {"A2", "x"}},
       {"A1,\"a\nb\"\n", "A2,x\n"}},
      {"CRLF",
       "sku,desc\r\nA1,\"a\r\nb\"\r\nA2,x\r\n",
       {{"A1", "a\r\nb"}, {"A2", "x"}},
       {"A1,\"a\r\nb\"\r\n", "A2,x\r\n"}},
      {"CR",
       "sku,desc\rA1,\"a\rb\"\rA2,x\r",
       {{"A1", "a\rb"}, {"A2", "x"}},
       {"A1,\"a\rb\"\r", "A2,x\r"}},
      {"mixed, doubled quotes between",
       "sku,desc\nA1,\"\r\n\"\"a\r\rb\n\r\"\r\nA2,\"\n\"\n",
       {{"A1", "\r\n\"a\r\rb\n\r"}, {"A2", "\n"}},
       {"A1,\"\r\n\"\"a\r\rb\n\r\"\r\n", "A2,\"\n\"\n"}},
      {"at the end of a file without a final line break",
       "sku,desc\nA1,x\nA2,\"a\r\nb\r\"",
       {{"A1", "x"}, {"A2", "a\r\nb\r"}},
       {"A1,x\n", "A2,\"a\r\nb\r\""}},
  };
  for (const auto& c : cases) {
    // Stepping by one byte moves the buffer's end across each position in turn, including between
    // the "\r" and "\n" of a pair.
    for (std::size_t block = 16; block <= 48; ++block) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      ScratchFile file("breaks.csv", c.input);
      auto input = InputFile::open(file.path());
      CsvReader reader(*input, Dialect{',', '"', false}, block);
      Rows rows;
      std::vector<std::string> bytes;
      Record record;
      while (reader.next(record)) {
        rows.emplace_back(record.fields.begin(), record.fields.end());
        bytes.emplace_back(record.bytes);
      }
      EXPECT_EQ(rows, c.rows);
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

TEST(CsvReader, Latin1IsConvertedToUtf8) {
  // The literal is split after \xC4 and \xDF because a hex escape takes every hex digit that
  // follows, and `1` and `e` are hex digits.
  ScratchFile file("latin1.csv",
                   "sku;name\n\xC4"
                   "1;Gr\xF6\xDF"
                   "e \xB0\n");
  auto input = InputFile::open(file.path(), Encoding::latin1);
  // The file is 20 bytes as stored and 24 once converted, as each of its four bytes above 0x7F
  // becomes two (0xC4 turns into C3 84). Either way it is more than the 16-byte buffer, so
  // conversion and refilling are tested together.
  CsvReader reader(*input, Dialect{';', '"', false}, 16);
  ReadResult got = read_all(reader, false);
  EXPECT_EQ(got.rows, (Rows{{"\xC3\x84"
                             "1",
                             "Gr\xC3\xB6\xC3\x9F"
                             "e \xC2\xB0"}}));
}

// Refusals name where the fault is; rows before it are still delivered.
TEST(CsvReader, Refusals) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t rows_before;
    std::string message;  // "%s" is the path
  } cases[] = {
      {"bad byte on a later line", "sku,name\nA1,x\r\nA2,\"two\nlines\"\nA3,\xFF\n", 2,
       "Line 5 of %s could not be decoded as UTF-8. Please save the file as UTF-8 and try "
       "again."},
      {"sequence cut off by the end of the file", "sku,name\nA1,\xC3", 0,
       "Line 2 of %s could not be decoded as UTF-8. Please save the file as UTF-8 and try "
       "again."},
      {"surrogate", "sku,name\nA1,x\nA2,\xED\xA0\x80\n", 1,
       "Line 3 of %s could not be decoded as UTF-8. Please save the file as UTF-8 and try "
       "again."},
      {"quote never closed", "sku,name\nA1,x\nA2,\"open\nA3,y\n", 1,
       "Row 2 of %s opens a quoted value that is never closed. Please check the file."},
      {"quote never closed in the header", "sku,\"name\nA1,x\n", 0,
       "The header of %s opens a quoted value that is never closed. Please check the file."},
  };
  for (const auto& c : cases) {
    for (std::size_t block : {std::size_t{16}, CsvReader::DEFAULT_BLOCK}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      ScratchFile file("bad.csv", c.input);
      auto input = InputFile::open(file.path());
      CsvReader reader(*input, Dialect{',', '"', false}, block);
      auto [rows, fault] = rows_until_fault(reader);
      EXPECT_EQ(rows, c.rows_before);
      std::string expected = c.message;
      // Puts the scratch file's path where the two characters "%s" stand, as the path is known
      // only once the file exists.
      expected.replace(expected.find("%s"), 2, file.path());
      EXPECT_EQ(fault, expected);
    }
  }
}

TEST(CsvReader, LongRecordsGrowTheBuffer) {
  std::string big(100000, 'x');
  // The first row is 300,006 bytes before its line break, and its first field holds a doubled
  // quote, so 200,002 bytes of value must be rewritten without that quote. The short row after it
  // shows that parsing picks up at the right place.
  std::string input = "a,b\n\"" + big + "\"\"\n" + big + "\"," + big + "\n1,2\n";
  ScratchFile file("long.csv", input);
  auto input_file = InputFile::open(file.path());
  CsvReader reader(*input_file, Dialect{',', '"', false}, 16);
  ReadResult got = read_all(reader, false);
  EXPECT_EQ(got.rows, (Rows{{big + "\"\n" + big, big}, {"1", "2"}}));
}

// Records over the limit are refused naming their row, however the buffer meets them; rows
// before them are still delivered. The limit counts a record's bytes up to its line break.
TEST(CsvReader, RecordsOverTheLimitAreRefused) {
  // With the limit of 64 passed below, adding "abc" makes exactly 64 bytes, which is accepted, and
  // "abcd" makes 65, which is refused.
  const std::string row = "A1," + std::string(58, 'x');  // 61 bytes
  struct Case {
    const char* name;
    std::string input;
    std::size_t rows_before;
    // The text says 64 MiB although the reader here is given 64 bytes, so the wording does not
    // follow the limit. An open quote is reported as unclosed only while the record fits: 54 bytes
    // up to the end of the file does, 535 does not.
    std::string message;  // "%s" is the path; empty: no refusal
  } cases[] = {
      {"rows up to the limit", "sku,name\r\n" + row + "abc\r\n" + row + "\n", 2, ""},
      {"a row one byte over", "sku,name\n" + row + "\n" + row + "abcd\n" + row + "\n", 1,
       "Row 2 of %s is larger than 64 MiB. Please check the file."},
      {"a last row over, without a line break", "sku,name\n" + row + "abcd", 0,
       "Row 1 of %s is larger than 64 MiB. Please check the file."},
      {"quoted line breaks count",
       "sku,name\n\"" + std::string(30, 'x') + "\r\n" + std::string(31, 'y') + "\",z\n", 0,
       "Row 1 of %s is larger than 64 MiB. Please check the file."},
      {"the header", "sku,name," + std::string(60, 'n') + "\nA1,x\n", 0,
       "The header of %s is larger than 64 MiB. Please check the file."},
      {"an open quote ending within the limit", "sku,name\nA1,\"" + std::string(50, 'x'), 0,
       "Row 1 of %s opens a quoted value that is never closed. Please check the file."},
      {"an open quote running past the limit",
       "sku,name\nA1,\"" + std::string(30, 'x') + "\n" + std::string(500, 'y') + "\n", 0,
       "Row 1 of %s is larger than 64 MiB. Please check the file."},
      {"bad UTF-8 inside a record over the limit", "sku,name\nA1,\xFF" + std::string(80, 'x'), 0,
       "Row 1 of %s is larger than 64 MiB. Please check the file."},
  };
  for (const auto& c : cases) {
    // Below, at and far above the limit: in the largest buffer an oversized record fits whole and
    // must still be refused.
    for (std::size_t block : {std::size_t{16}, std::size_t{64}, CsvReader::DEFAULT_BLOCK}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
      ScratchFile file("limit.csv", c.input);
      auto input = InputFile::open(file.path());
      CsvReader reader(*input, Dialect{',', '"', false}, block, 64);
      auto [rows, fault] = rows_until_fault(reader);
      EXPECT_EQ(rows, c.rows_before);
      std::string expected = c.message;
      // A case without a refusal has no "%s"; find() would return npos and replace() would throw
      // std::out_of_range.
      if (!expected.empty()) expected.replace(expected.find("%s"), 2, file.path());
      EXPECT_EQ(fault, expected);
    }
  }
}

// A row of exactly the limit ending in "\r\n" is taken wherever a block's end falls, also
// between its "\r" and its "\n" (the "\r" is the line break's, not the row's).
TEST(CsvReader, ARowOfExactlyTheLimitIsTakenWhereverItsLineBreakIsCut) {
  const std::string row = "A1," + std::string(61, 'x');  // 64 bytes
  ScratchFile file("limit.csv", "sku,name\r\n" + row + "\r\nA2,y\r\n");
  // The row's "\r" is at offset 74 and its "\n" at 75, so blocks of 1, 3 and 5 bytes end exactly
  // between them. Counting that "\r" as part of the row would make it 65 bytes and refuse it.
  for (std::size_t block = 1; block <= 12; ++block) {
    SCOPED_TRACE(block);
    auto input = InputFile::open(file.path(), Encoding::utf8, ReadLayout{block, 4});
    CsvReader reader(*input, Dialect{',', '"', false}, 16, 64);
    EXPECT_EQ(rows_until_fault(reader), (std::pair<std::size_t, std::string>{2, ""}));
  }
}

// The AVX2 scan and the plain C++ one find the same records and the same first bad byte, for
// every buffer size: fields crossing 64- and 256-byte chunk edges, quotes, line breaks of
// every kind, multi-byte text cut by the buffer's end.
TEST(CsvReader, ScalarAndSimdScansAgree) {
  std::string input = "sku;name;desc\r\n";
  for (int i = 0; i < 60; ++i) {
    input += "S" + std::to_string(i) + ";";
    // Either piece is two bytes long, so the field runs from 0 to 88 bytes: i = 32 gives 224 % 45
    // = 44 pieces. The longest ones cross a 64-byte chunk wherever they start.
    for (int k = 0; k < i * 7 % 45; ++k) input += i % 2 ? "ab" : "\xC3\xA4";
    // After `q` come i % 5 + 2 quotes. An even number is all doubled quotes, so the field stays
    // open and the "\r", the `z` run, the `;` and the "\n" are value. An odd number closes it, so
    // the "\r" ends the record and what follows is parsed as new records. A scan that loses track
    // of quote parity at a chunk edge gives different rows.
    input += ";\"q" + std::string(static_cast<std::size_t>(i % 5), '"') + "\"\"\r" +
             std::string(static_cast<std::size_t>(i * 13 % 70), 'z') + ";\n\"" + "\";x\"y\"";
    // The middle choice leaves a blank line, which must be skipped and not delivered as a row.
    input += i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n\n" : "\r";
  }
  // E2 82 begins a three-byte sequence and the `x` cuts it short, so the fault falls mid-file with
  // good rows before it.
  const std::string broken =
      input.substr(0, input.size() / 2) + "\xE2\x82" + "x\n" + input.substr(input.size() / 2);
  struct Outcome {
    Rows rows;
    std::string fault;
    bool operator==(const Outcome& other) const {
      return rows == other.rows && fault == other.fault;
    }
  };
  for (bool bad : {false, true}) {
    ScratchFile file("paths.csv", bad ? broken : input);
    std::vector<Outcome> outcomes;
    for (bool scalar : {false, true}) {
      // The switch lies outside the reader, so it is set before the file is opened and the reader
      // built, and holds until it is set again.
      force_scalar_scan(scalar);
      for (std::size_t block : {16u, 17u, 64u, 100u, 255u, 256u, 1000u, 1u << 20}) {
        auto input_file = InputFile::open(file.path());
        CsvReader reader(*input_file, Dialect{';', '"', false}, block);
        // Lives outside the try block, so the rows read before a fault are compared along with its
        // message.
        Outcome outcome;
        try {
          Record record;
          while (reader.next(record))
            outcome.rows.emplace_back(record.fields.begin(), record.fields.end());
        } catch (const ReadFault& fault) {
          outcome.fault = fault.what();
        }
        outcomes.push_back(outcome);
      }
    }
    // Puts the normal scan back for the tests that run after this one.
    force_scalar_scan(false);
    // Sixteen empty results would also agree with each other, so the reference must first show
    // real rows, and a fault exactly when the input is broken.
    EXPECT_GT(outcomes[0].rows.size(), 20u);
    EXPECT_EQ(outcomes[0].fault.empty(), !bad) << outcomes[0].fault;
    // Entry 0 is the normal scan with a 16-byte buffer; 1 to 7 vary only the size, 8 to 15 repeat
    // the sizes with the scalar scan.
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(outcomes[i] == outcomes[0]);
    }
  }
}

// The reader parses inside the read-ahead's blocks: wherever a block ends (inside a multi-byte
// sequence, between "\r" and "\n", inside the byte-order mark, in a record longer than the room
// in front of the next block, so that it goes on in the reader's own buffer and then back), the
// records, their bytes and the first fault are those of one large block, on the reading thread
// (the file is bigger than a block) and without it.
TEST(CsvReader, SameRecordsWhereverTheReadAheadsBlocksEnd) {
  std::string good = "\xEF\xBB\xBFsku,name,desc\r\n";
  for (int i = 0; i < 12; ++i) {
    // Sequences of two, three and four bytes stand side by side, so small blocks cut each kind at
    // its inner positions.
    good += "S" + std::to_string(i) + ",\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    // Every fourth row is long: for i = 8 it takes 68 bytes before its line break, more than the
    // largest headroom of 64 tried below.
    good += i % 4 == 0 ? ",\"" + std::string(static_cast<std::size_t>(40 + i), 'x') + "\r\n\"\"y\""
                       : ",z";
    good += i % 2 ? "\r\n" : "\n";
  }
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"well-formed", good},
      {"a bad byte late in the file", good + "S99,\xE2\x82x\n" + good.substr(30)},
      {"a sequence cut off by the end of the file", good + "S99,\xF0\x9F\x98"},
      {"a stray continuation byte", good.substr(0, 60) + "\x80" + good.substr(60)},
  };
  struct Outcome {
    std::vector<std::string> bytes;
    Rows rows;
    std::string fault;
  };
  // Every run uses the same 16-byte reader, so a difference between two outcomes can come only
  // from how the input was laid out.
  const auto read = [](InputFile& input) {
    CsvReader reader(input, Dialect{',', '"', false}, 16);
    Outcome outcome;
    try {
      Record record;
      while (reader.next(record)) {
        outcome.bytes.emplace_back(record.bytes);
        outcome.rows.emplace_back(record.fields.begin(), record.fields.end());
      }
    } catch (const ReadFault& fault) {
      outcome.fault = fault.what();
    }
    return outcome;
  };
  for (const auto& c : cases) {
    ScratchFile file("blocks.csv", c.input);
    auto whole = InputFile::open(file.path());
    const Outcome expected = read(*whole);
    // Only the unaltered text may be read without a fault; this keeps the comparisons below from
    // passing on a reference that missed the bad byte.
    EXPECT_EQ(expected.fault.empty(), c.input == good) << c.name;
    for (std::size_t block : {1u, 2u, 3u, 5u, 7u, 16u, 61u}) {
      // Headroom is the room in front of a block for the unparsed tail of the one before. With 0 a
      // cut record has to move to the reader's own buffer; with 64 most fit in front and are
      // parsed in place.
      for (std::size_t headroom : {0u, 8u, 64u}) {
        SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block) + ", headroom " +
                     std::to_string(headroom));
        auto input = InputFile::open(file.path(), Encoding::utf8, ReadLayout{block, headroom});
        const Outcome got = read(*input);
        EXPECT_EQ(got.bytes, expected.bytes);
        EXPECT_EQ(got.rows, expected.rows);
        EXPECT_EQ(got.fault, expected.fault);
      }
    }
  }
}

// The read-ahead marks the stops of the dialect last asked for on its file: a reader of another
// dialect on the same file finds its own stops, whether the marks are another's or its own.
TEST(CsvReader, ReadersOfTwoDialectsOnOneFileKeepTheirOwnStops) {
  ScratchFile file("two.csv", "sku;name,x\nA1;\"b,c\";d\nA2,e;f\n");
  // Five-byte blocks spread this short file over many blocks, so stops are marked anew throughout
  // a pass rather than once at its start.
  auto input = InputFile::open(file.path(), Encoding::utf8, ReadLayout{5, 8});
  CsvReader semicolons(*input, Dialect{';', '"', false}, 16);
  const ReadResult first = read_all(semicolons, false);
  EXPECT_EQ(first.rows, (Rows{{"A1", "b,c", "d"}, {"A2,e", "f"}}));
  // Built before the semicolon reader's second pass, so that pass starts with the shared input
  // last asked for the other dialect.
  CsvReader commas(*input, Dialect{',', '"', false}, 16);
  EXPECT_EQ(read_all(semicolons, true).rows, first.rows);  // marked for commas now
  // restart() also serves as this reader's first read and takes the header on the way. For commas
  // the first field opens with `A`, so the quotes in `A1;"b` and `c";d` are plain text and the
  // comma between them splits the row.
  EXPECT_EQ(read_all(commas, true).rows, (Rows{{"A1;\"b", "c\";d"}, {"A2", "e;f"}}));
}

// A pass that reads every record leaves the digest of the whole file, and the next pass after
// restart() comes to the same one; a pass that stops at a fault leaves none.
TEST(CsvReader, APassToTheEndLeavesTheFilesDigest) {
  // The blank line belongs to no record and the last row has no line break, so a digest of the
  // whole file cannot be built from delivered records alone.
  ScratchFile file("digest.csv", "sku,name\nA1,\"x\r\ny\"\n\nA2,z");
  auto input = InputFile::open(file.path());
  CsvReader reader(*input, Dialect{',', '"', false}, 16);
  read_all(reader, false);
  const std::optional<Digest> first = input->digest_to_end();
  // Stops here when there is no digest, since two empty optionals would compare equal below and
  // prove nothing.
  ASSERT_TRUE(first);
  read_all(reader, true);
  EXPECT_EQ(input->digest_to_end(), first);

  // These 590 bytes put the end of the file well past the bad byte, so the pass stops with much of
  // the file unparsed.
  std::string rows;
  for (int i = 0; i < 100; ++i) rows += "A" + std::to_string(i) + ",x\n";
  ScratchFile bad("bad.csv", "sku,name\nB1,\xFF\n" + rows);
  auto bad_input = InputFile::open(bad.path());
  CsvReader bad_reader(*bad_input, Dialect{',', '"', false}, 16);
  EXPECT_THROW(read_all(bad_reader, false), ReadFault);
  EXPECT_FALSE(bad_input->digest_to_end());
}

TEST(InputFile, OpenFailuresCarryErrno) {
  ScratchFile file("x.csv", "");
  std::string dir = file.path().substr(0, file.path().rfind('/'));
  // The directory is the scratch file's own, so it surely exists. On Linux a plain open() for
  // reading succeeds on a directory, so EISDIR needs more than that call to come out.
  for (const auto& [path, error] : {std::pair{dir + "/missing.csv", ENOENT}, {dir, EISDIR}}) {
    SCOPED_TRACE(path);
    try {
      InputFile::open(path);
      // Reached only when open() did not throw; without it such a path would pass unnoticed.
      ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), error);
    }
  }
}

TEST(InputFile, FirstLineBytesRewinds) {
  // 0xFF can never occur in UTF-8, yet the line comes back unchanged and without its "\r\n": the
  // bytes are returned undecoded, before any encoding is settled.
  ScratchFile file("x.csv", "sku;\xFFname\r\nA;B\n");
  auto input = InputFile::open(file.path());
  EXPECT_EQ(input->first_line_bytes(), "sku;\xFFname");
  char head[4];
  EXPECT_EQ(input->read(head, 4), 4u);
  // The length is given because read() fills all four chars and leaves no terminating zero.
  // Getting `sku;` and not `A;B` shows that the first line was handed back to the next read.
  EXPECT_EQ(std::string(head, 4), "sku;");
}

TEST(Utf8, Validity) {
  struct Case {
    // The cases sit on both sides of the limits: F4 8F BF BF is U+10FFFF, the last code point, and
    // F4 90 80 80 would be the one after it. C0 AF spells `/` in two bytes where one is enough,
    // and ED A0 80 would be U+D800.
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii text, longer than eight bytes", true},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\x80", false},
      {"abc\xC3", false},           // cut off
      {"abcdefgh\xE2\x82", false},  // cut off after the fast path
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace morv::csv_input
