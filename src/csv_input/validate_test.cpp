/*
 * Runs validate() on small scratch files and compares the message the pass ends with, the progress
 * trace in the console's `out` and the row complaints in its `err`. The main table goes through
 * run_validate(), which opens the file, makes the pass and hands back the captured texts; small
 * helpers turn short table entries into the full expected text. The tests of renames, hints and
 * the second pass call validate() themselves, because they need its options or go on to use the
 * returned reader and plan. Expected traces build on one shared list, so where a trace stops shows
 * how far the pass came.
 */
#include "csv_input/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_aborted.h"
#include "csv_input/header_hints.h"
#include "csv_input/test_files.h"

namespace morv::csv_input {
namespace {

using testing::ScratchFile;
using testing::TestConsole;

// What one pass leaves behind. A default `ending` means it returned normally; the two texts are
// kept apart so that a case can tell progress lines from complaints about rows.
struct Outcome {
  morv::testing::Ending ending;
  std::string out;
  std::string err;
};

// `interrupt`: a stop request (its exit status) raised before the pass starts.
Outcome run_validate(const std::string& path, bool verbose = true, int interrupt = 0) {
  Outcome outcome;
  // Fresh for each call, so neither text nor a stop request carries over from one case to the
  // next.
  TestConsole console;
  console.console.set_verbose(verbose);
  if (interrupt != 0) console.interrupts.raise(interrupt);
  // Opening the file happens inside the lambda, so a refusal by open() is caught as the ending
  // just like one by validate(). The returned reader and plan are dropped here, before `input`
  // goes.
  outcome.ending = morv::testing::ending_of([&] {
    auto input = InputFile::open(path);
    validate(*input, console.console, console.interrupts);
  });
  // Read after the pass has ended either way: what was printed before a refusal is part of what
  // the cases check.
  outcome.out = console.out.str();
  outcome.err = console.err.str();
  return outcome;
}

// "%s" in `text` replaced by `path`.
std::string with_path(std::string text, const std::string& path) {
  // Replaces the first "%s" only, 2 being its length; text without one comes back unchanged, so
  // messages that name no path can go through here too.
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// A refusal with `message` (status 1), or none when it is empty.
morv::testing::Ending refusal(const std::string& message) {
  // An empty message in a table therefore asserts that the file is accepted, not that it is
  // refused with an empty text.
  return message.empty() ? morv::testing::Ending{} : morv::testing::Ending{1, message};
}

// Builds the expected `out` with the console helper's own line format, so the tables hold bare
// text. An empty list gives "", which would assert that nothing was traced.
std::string traces(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += TestConsole::trace(line);
  return text;
}

// The trace of a pass whose header was accepted, in the order printed. The fifth line comes only
// after the header checks, so the order matters to whoever takes a part of this list.
const std::vector<std::string> UP_TO_ROWS = {
    "Starting CSV validation", "checking first line of CSV file", "converting header of CSV file",
    "Test header row", "testing all rows to match header and ensure SKU is unique"};

// Works on a copy, so the shared list stays as it is. With nothing to add, the case expects the
// trace to stop before "checking row 1", as when the first row is refused.
std::vector<std::string> up_to_rows_and(std::vector<std::string> more) {
  std::vector<std::string> lines = UP_TO_ROWS;
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Covers the pass from the file name to the last row. The row cases pin down which faults stop it
// at once: with two columns, "A2,y,z" is refused as row 2 and the empty name in "A3," is never
// reported, while a lone "A1" only counts as an empty name. A header that repeats a name refuses
// even a full row: "A1,x,y" under "sku,name,name" ends the pass at row 1.
TEST(Validate, Cases) {
  // The first four lines: what a refused header leaves in the trace. The 4 depends on the order of
  // UP_TO_ROWS, so a line added before the fifth there has to be counted here as well.
  const std::vector<std::string> header_stage(UP_TO_ROWS.begin(), UP_TO_ROWS.begin() + 4);
  // Filled by position. `err` and `refusal` are both strings side by side, so swapping them in a
  // table entry still compiles and only shows as a failing case.
  struct Case {
    const char* name;
    // Part of the table because the suffix itself is tested: "items.CSV" is refused after the
    // first trace line, before the header is looked at.
    std::string file_name;
    std::string content;
    // Row indexes in the trace count from 0, so "checking row 1" belongs to the second row: a file
    // of one row goes straight to "done validating 1 rows". That last line is also expected when
    // empty values then make the pass end in a refusal.
    std::vector<std::string> trace;
    std::string err;      // printed as the rows are read
    std::string refusal;  // the message the pass ends with; "%s" is the path
  } cases[] = {
      {"valid file", "items.csv", "sku,name,price\nA1,Chair,5\nA2,Table,7\n",
       up_to_rows_and({"checking row 1", "done validating 2 rows"}), "", ""},
      {"header only", "items.csv", "sku,name", up_to_rows_and({"done validating 0 rows"}), "", ""},
      {"suffix in capitals",
       "items.CSV",
       "sku,name\nA1,x\n",
       {"Starting CSV validation"},
       "",
       "%s is not a valid *.csv file."},
      {"empty file",
       "items.csv",
       "",
       {"Starting CSV validation", "checking first line of CSV file"},
       "",
       "Oops, could not read %s as a valid *.csv file. Please check the file."},
      {"tab-separated header",
       "items.csv",
       "sku\tname\nA1\tx\n",
       {"Starting CSV validation", "checking first line of CSV file"},
       "",
       "Oops, could not read %s as a valid *.csv file. Please check the file."},
      {"byte-order mark dropped", "items.csv", "\xEF\xBB\xBFsku;name\nA1;x\n",
       up_to_rows_and({"done validating 1 rows"}), "", ""},
      {"neither mandatory name", "items.csv", "Sku,Name\nA1,x\n", header_stage, "",
       "Mandatory field is missing in the CSV header: sku\n"
       "Mandatory field is missing in the CSV header: name"},
      {"invalid extra-content names", "items.csv",
       "sku,kiv:,name,kiv::en,kiv:custom,kiv:a:b:c,kiv:link:,KIV:x:y:z\nA1,x\n", header_stage, "",
       "KIV field kiv: is invalid.\nKIV field kiv::en is invalid.\n"
       "KIV field kiv:a:b:c is invalid.\n"
       "KIV header fields must have at least 1 field and 2 maximum. E.g. kiv_custom or "
       "kiv_link_en"},
      {"later column sent as sku", "items.csv", "sku,name,SKU\nA1,x,B1\n", header_stage, "",
       "Column \"SKU\" repeats the column \"sku\" when lower-cased: both would be sent as "
       "\"sku\". Please rename or remove one of them."},
      {"later columns sent as name and sku, in header order", "items.csv",
       "sku,Name,name,NAME,Sku,price\nA1,n,x,,B1,5\n", header_stage, "",
       "Column \"NAME\" repeats the column \"name\" when lower-cased: both would be sent as "
       "\"name\". Please rename or remove one of them.\n"
       "Column \"Sku\" repeats the column \"sku\" when lower-cased: both would be sent as "
       "\"sku\". Please rename or remove one of them."},
      {"exact sku repeated after SKU does not make SKU earlier", "items.csv",
       "sku,SKU,sku,name\nA1,B1,A1,x\n", header_stage, "",
       "Column \"SKU\" repeats the column \"sku\" when lower-cased: both would be sent as "
       "\"sku\". Please rename or remove one of them."},
      {"Unicode lower-casing: Kelvin sign", "items.csv", "sku,name,s\u212Au\nA1,x,B1\n",
       header_stage, "",
       "Column \"s\u212Au\" repeats the column \"sku\" when lower-cased: both would be sent "
       "as \"sku\". Please rename or remove one of them."},
      {"repeat not tested while the KIV names fail", "items.csv", "sku,name,kiv:,SKU\nA1,x,y,z\n",
       header_stage, "",
       "KIV field kiv: is invalid.\n"
       "KIV header fields must have at least 1 field and 2 maximum. E.g. kiv_custom or "
       "kiv_link_en"},
      {"earlier column sent under name gives way: accepted", "items.csv",
       "sku,Name,colour,name\nA1,n1,red,n2\n", up_to_rows_and({"done validating 1 rows"}), "", ""},
      {"SKU before the exact sku: accepted", "items.csv", "SKU,sku,name\nB1,A1,x\n",
       up_to_rows_and({"done validating 1 rows"}), "", ""},
      {"one value too many", "items.csv", "sku,name\nA1,x\nA2,y,z\nA3,\n",
       up_to_rows_and({"checking row 1"}), "",
       "Invalid row 2. Make sure the values correspond to the header"},
      {"one value too few", "items.csv", "sku,name\nA1\n",
       up_to_rows_and({"done validating 1 rows"}), "Line 1 contains empty value in name\n",
       "Please correct the mistake(s) then re-upload."},
      {"repeated name refuses a full row", "items.csv", "sku,name,name\nA1,x,y\n",
       up_to_rows_and({}), "", "Invalid row 1. Make sure the values correspond to the header"},
      {"surplus value with a repeated name", "items.csv", "sku,name,name\nA1,x,y,z\n",
       up_to_rows_and({}), "", "Invalid row 1. Make sure the values correspond to the header"},
      {"blank lines do not shift row numbers", "items.csv", "sku,name\n\nA1,x\n\r\n\nA2,\n",
       up_to_rows_and({"checking row 1", "done validating 2 rows"}),
       "Line 2 contains empty value in name\n", "Please correct the mistake(s) then re-upload."},
      {"second empty SKU is a duplicate", "items.csv", "sku,name\n,x\n,\n",
       up_to_rows_and({"checking row 1"}), "Line 1 contains empty value in sku\n",
       "Invalid row 2. SKU  is a duplicate."},
      {"second absent SKU is a duplicate, written empty", "items.csv", "name,sku\nx\ny\n",
       up_to_rows_and({"checking row 1"}), "Line 1 contains empty value in sku\n",
       "Invalid row 2. SKU  is a duplicate."},
      {"absent and empty SKUs differ", "items.csv", "name,sku\nx\ny,\n",
       up_to_rows_and({"checking row 1", "done validating 2 rows"}),
       "Line 1 contains empty value in sku\nLine 2 contains empty value in sku\n",
       "Please correct the mistake(s) then re-upload."},
      {"SKUs compared exactly", "items.csv", "sku,name\nA1,x\na1,y\n A1,z\n",
       up_to_rows_and({"checking row 1", "done validating 3 rows"}), "", ""},
      {"duplicate after empty values", "items.csv", "sku,name\nA1,\n\"B\",\"\"\n\"A1\",z\n",
       up_to_rows_and({"checking row 1"}),
       "Line 1 contains empty value in name\nLine 2 contains empty value in name\n",
       "Invalid row 3. SKU A1 is a duplicate."},
      {"both mandatory values empty", "items.csv", "name;sku;x\n;;1\n",
       up_to_rows_and({"done validating 1 rows"}),
       "Line 1 contains empty value in sku\nLine 1 contains empty value in name\n",
       "Please correct the mistake(s) then re-upload."},
      {"multi-line quoted values count as one row", "items.csv",
       "sku,name,desc\nA1,x,\"a\n\nb\"\nA2,,\"c\"\n",
       up_to_rows_and({"checking row 1", "done validating 2 rows"}),
       "Line 2 contains empty value in name\n", "Please correct the mistake(s) then re-upload."},
      {"later line not UTF-8, after the earlier rows' messages", "items.csv",
       "sku,name\nA1,\nA2,\xE9t\xE9\n", up_to_rows_and({}), "Line 1 contains empty value in name\n",
       "Line 3 of %s could not be decoded as UTF-8. Please save the file as UTF-8 and try "
       "again."},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; the checks below are EXPECTs, so the remaining cases
    // still run after one fails.
    SCOPED_TRACE(c.name);
    ScratchFile file(c.file_name, c.content);
    Outcome got = run_validate(file.path());
    // The path is filled in only now, since it is not known before the scratch file exists.
    EXPECT_EQ(got.ending, refusal(with_path(c.refusal, file.path())));
    EXPECT_EQ(got.out, traces(c.trace));
    EXPECT_EQ(got.err, c.err);
  }
}

// --column's renames come before every check of the header; with hints, a refusal says what
// would help, one line after the specified message.
TEST(Validate, RenamesAndHints) {
  // Refusals caused by the rows end with this hint; those about missing header names get hints of
  // their own, or none when nothing would help.
  const std::string check = "\n" + std::string(CHECK_HINT);
  // Has no trace field: this test leaves `out` unchecked and looks only at the ending and the row
  // complaints.
  struct Case {
    const char* name;
    std::string content;
    // Pairs of the file's name and the new name, looked up against the header as it stands in the
    // file. In the swap case, renaming each match in turn would turn "name,sku" into "sku,sku" and
    // then "name,name"; the case expects both entries to be found.
    ColumnRenames renames;
    std::string err;      // printed as the rows are read
    // A hint stands directly under the message it belongs to, so with two names missing the hints
    // and messages alternate. The delimiter hint applies to the whole header and is expected once,
    // after the first message.
    std::string refusal;  // "%s" is the path
  } cases[] = {
      {"a shop's own names, renamed",
       "Artikelnummer,Bezeichnung,Preis\nA1,Stuhl,5\n",
       {{"Artikelnummer", "sku"}, {"Bezeichnung", "name"}},
       "",
       ""},
      {"two names swapped", "name,sku\nA1,Stuhl\n", {{"name", "sku"}, {"sku", "name"}}, "", ""},
      {"a rename of a column the header lacks",
       "Artikelnummer,name\nA1,x\n",
       {{"Artikelnummer", "sku"}, {"Nummer", "sku"}, {"Nummer", "x"}},
       "",
       "Cannot rename the column \"Nummer\": the header of %s has no such column."},
      {"names that differ only in case",
       "SKU;Name\nA1;x\n",
       {},
       "",
       "Mandatory field is missing in the CSV header: sku\n"
       "The header has the column \"SKU\"; add --column SKU=sku to use it as \"sku\".\n"
       "Mandatory field is missing in the CSV header: name\n"
       "The header has the column \"Name\"; add --column Name=name to use it as \"name\"."},
      {"a name with a space after it, quoted for the shell",
       "sku,Name \nA1,x\n",
       {},
       "",
       "Mandatory field is missing in the CSV header: name\n"
       "The header has the column \"Name \"; add --column 'Name =name' to use it as "
       "\"name\"."},
      {"the other delimiter in the header, said once",
       "sku;name;Preis, brutto\nA1;x;5\n",
       {},
       "",
       "Mandatory field is missing in the CSV header: sku\n"
       "The header holds \";\" between its names; add --delimiter ';' to split it there.\n"
       "Mandatory field is missing in the CSV header: name"},
      {"quoted names split at the wrong delimiter",
       "\"SKU\";\"Name\",x\nA1,x\n",
       {},
       "",
       "Mandatory field is missing in the CSV header: sku\n"
       "The header holds \";\" between its names; add --delimiter ';' to split it there.\n"
       "Mandatory field is missing in the CSV header: name"},
      {"nothing that would help",
       "sku,title\nA1,x\n",
       {},
       "",
       "Mandatory field is missing in the CSV header: name"},
      {"a duplicate SKU",
       "sku,name\nA1,x\nA1,y\n",
       {},
       "",
       "Invalid row 2. SKU A1 is a duplicate." + check},
      {"too many values",
       "sku,name\nA1,x,y\n",
       {},
       "",
       "Invalid row 1. Make sure the values correspond to the header" + check},
      {"empty values",
       "sku,name\nA1,\n",
       {},
       "Line 1 contains empty value in name\n",
       "Please correct the mistake(s) then re-upload." + check},
      {"a quote never closed",
       "sku,name\nA1,\"x\n",
       {},
       "",
       "Row 1 of %s opens a quoted value that is never closed. Please check the file." + check},
      {"a later line that is not UTF-8",
       "sku,name\nA1,Caf\xE9\n",
       {},
       "",
       "Line 2 of %s could not be decoded as UTF-8. Please save the file as UTF-8 and try "
       "again.\n" +
           std::string(LATIN1_HINT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file("items.csv", c.content);
    TestConsole console;
    ReadOptions options;
    options.renames = c.renames;
    // This switch accounts for the extra lines: the duplicate SKU in the table above, read without
    // it, ends with the bare message.
    options.hints = true;
    // Kept outside the lambda, unlike in run_validate(), so that the input outlives the reader
    // used further down.
    auto input = InputFile::open(file.path());
    // Assigned only if validate() returns; after a refusal it still holds its default value.
    ValidatedFile validated;
    EXPECT_EQ(morv::testing::ending_of([&] {
                validated = validate(*input, console.console, console.interrupts, options);
              }),
              refusal(with_path(c.refusal, file.path())));
    EXPECT_EQ(console.err.str(), c.err);
    // Hence the reader and plan are looked at for accepted files only.
    if (c.refusal.empty()) {
      // The plan is made of the new names; the failed-rows file gets the file's own header.
      EXPECT_TRUE(validated.plan.sku_entry() && validated.plan.name_entry());
      // The expected bytes run up to and including the first line break, "name,sku\n" in the swap
      // case. This holds because no accepted header here has a line break inside quotes.
      EXPECT_EQ(validated.reader->header_bytes(), c.content.substr(0, c.content.find('\n') + 1));
    }
  }
}

// With 2002 rows the indexes run from 0 to 2001, so the third trace line falls on the very last
// row; one row fewer and "checking row 2001" would not appear.
TEST(Validate, ProgressTraceEveryThousandRowsFromIndexOne) {
  std::string content = "sku,name\n";
  // The SKUs S0, S1 and so on must differ, or the pass would end at the first duplicate.
  for (int i = 0; i < 2002; ++i) content += "S" + std::to_string(i) + ",n\n";
  ScratchFile file("many.csv", content);
  Outcome got = run_validate(file.path());
  EXPECT_EQ(got.ending, morv::testing::Ending{});
  EXPECT_EQ(got.out, traces(up_to_rows_and({"checking row 1", "checking row 1001",
                                            "checking row 2001", "done validating 2002 rows"})));
}

// The upload pass reads the same rows again through the returned reader.
TEST(Validate, LeavesReaderReadyForTheSecondPass) {
  // The mark, the quoted names, the delimiter inside a value and the blank line are there to show
  // that the second reading treats them as the first did.
  ScratchFile file("items.csv", "\xEF\xBB\xBF\"sku\";\"name\"\nA1;\"x;y\"\n\nA2;z\n");
  TestConsole console;
  auto input = InputFile::open(file.path());
  auto [reader, plan] = validate(*input, console.console, console.interrupts);
  EXPECT_EQ(reader->fieldnames(), (std::vector<std::string>{"sku", "name"}));
  EXPECT_EQ(plan.sku_entry(), 0u);
  // The first pass has read the rows to their end; without this call the loop below would find
  // none.
  reader->restart();
  Record record;
  std::vector<std::vector<std::string>> rows;
  while (reader->next(record)) {
    // Copied into strings of their own, because the same record is filled again by the next read.
    rows.emplace_back(record.fields.begin(), record.fields.end());
    // Checked after the row is added, so the numbers must be 1 and 2: counting starts anew after
    // restart() and the blank line takes no number.
    EXPECT_EQ(record.row_number, rows.size());
  }
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"A1", "x;y"}, {"A2", "z"}}));
  EXPECT_EQ(console.err.str(), "");
}

// The file itself is valid, so only the request can end the pass. The status raised, 143, must
// come back as the status of the ending.
TEST(Validate, StopRequestEndsThePass) {
  ScratchFile file("items.csv", "sku,name\nA1,x\n");
  Outcome got = run_validate(file.path(), false, 143);
  EXPECT_EQ(got.ending, (morv::testing::Ending{143, "Interrupted."}));
  EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace morv::csv_input
