/*
 * Runs the row pass on small scratch CSV files under both fault policies and compares how it ends,
 * what it prints and, in the first test, what it counts. A helper opens the file, checks its
 * header, then runs the pass and captures its outcome, so the policies never share a reader or a
 * console. The cases are tables holding one file content and the expected text for either policy.
 * The second test repeats its cases under two read layouts against the same expectations.
 */
#include "csv_input/row_check.h"

#include <gtest/gtest.h>

#include <string>

#include "base/run_aborted.h"
#include "csv_input/test_files.h"

namespace morv::csv_input {
namespace {

using testing::ScratchFile;
using testing::TestConsole;

struct Outcome {
  morv::testing::Ending ending;
  // Assigned only when check_rows returns. After a refusal it keeps its defaults, so the counts
  // mean something only for a run that ended normally.
  RowsCheck found;
  std::string err;
};

// The header check must come first, since check_rows starts where it left the reader. It runs
// outside ending_of, so an exception from it is not recorded as an ending of the row pass.
Outcome check(const std::string& path, const RowCheckOptions& options, ReadLayout layout = {}) {
  Outcome outcome;
  TestConsole console;
  auto input = InputFile::open(path, Encoding::utf8, layout);
  ValidatedFile validated = check_header(*input, console.console);
  outcome.ending = morv::testing::ending_of([&] {
    outcome.found = check_rows(validated, *input, console.console, console.interrupts, options);
  });
  // Read after ending_of has returned, so lines printed before a refusal are kept. The header
  // check writes to the same console, so anything it printed would show up here too.
  outcome.err = console.err.str();
  return outcome;
}

// One file, both policies: validation ends at the first fault that refuses a row; --check goes
// on through every row and reports each kind together.
TEST(RowCheck, EachPolicyOnTheSameFaults) {
  struct Case {
    const char* name;
    std::string content;
    // In the first case row 1 has no SKU and is reported. Row 2 has none either, which makes it a
    // duplicate, and the pass ends before row 2's own empty value is printed.
    std::string stop_err;      // printed before validation ends
    std::string stop_refusal;  // the message it ends with
    // Kinds come in a fixed order: surplus values, repeated SKUs, empty values, then a fault of
    // the reader.
    std::string collect_err;
    // Filled by position in the order RowsCheck declares its fields, with not_numbers left at 0.
    // The first case, {10, 1, 0, 2, 2, false}, means ten rows, one logged (L1), no surplus values,
    // two repeated SKUs (the absent one and X), two empty values and no reader fault.
    RowsCheck found;
  } cases[] = {
      {"absent SKUs, a SKU in seven rows, a logged one",
       "name,sku\nChair\nTable\nLamp,X\nLamp,X\nLamp,X\nLamp,X\nLamp,X\nLamp,X\nLamp,X\n"
       "Sofa,L1\n",
       "Line 1 contains empty value in sku\n",
       "Invalid row 2. SKU  is a duplicate.",
       "SKU \"\" is in rows 1, 2.\n"
       "SKU \"X\" is in rows 3, 4, 5, 6, 7 and 2 more.\n"
       "2 SKUs are in more than one row.\n"
       "Line 1 contains empty value in sku\n"
       "Line 2 contains empty value in sku\n"
       "2 mandatory values are empty.\n",
       {10, 1, 0, 2, 2, false}},
      {"a row of too many values is still checked for its SKU and values",
       "sku,name\nA1,,extra\nA1,y\n",
       "",
       "Invalid row 1. Make sure the values correspond to the header",
       "Invalid row 1. Make sure the values correspond to the header\n"
       "1 row has more values than the header has names.\n"
       "SKU \"A1\" is in rows 1, 2.\n"
       "1 SKU is in more than one row.\n"
       "Line 1 contains empty value in name\n"
       "1 mandatory value is empty.\n",
       {2, 0, 1, 1, 1, false}},
      {"a fault of the reader after a repeated SKU",
       "sku,name\nA1,x\nA1,y\n\"A2,z\n",
       "",
       "Invalid row 2. SKU A1 is a duplicate.",
       "SKU \"A1\" is in rows 1, 2.\n"
       "1 SKU is in more than one row.\n"
       "Row 3 of %s opens a quoted value that is never closed. Please check the file.\n"
       "The check stopped there; the rows after it were not checked.\n",
       {2, 0, 0, 1, 0, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file("rows.csv", c.content);

    Outcome stopped = check(file.path(), RowCheckOptions{});
    EXPECT_EQ(stopped.ending, (morv::testing::Ending{1, c.stop_refusal}));
    EXPECT_EQ(stopped.err, c.stop_err);

    RowCheckOptions collect;
    collect.faults = RowCheckOptions::Faults::collect_all;
    collect.logged = [](std::string_view sku) { return sku == "L1"; };
    Outcome collected = check(file.path(), collect);
    std::string err = c.collect_err;
    // The reader's message names the file, whose path is known only once the scratch file exists.
    if (auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, file.path());
    // Collecting returns normally even when the reader fails; that case shows only in the stopped
    // flag and the printed text.
    EXPECT_EQ(collected.ending, morv::testing::Ending{});
    EXPECT_EQ(collected.err, err);
    const RowsCheck& found = collected.found;
    EXPECT_EQ(found.rows, c.found.rows);
    EXPECT_EQ(found.logged, c.found.logged);
    EXPECT_EQ(found.too_many_values, c.found.too_many_values);
    EXPECT_EQ(found.duplicate_skus, c.found.duplicate_skus);
    EXPECT_EQ(found.empty_values, c.found.empty_values);
    EXPECT_EQ(found.stopped, c.found.stopped);
    EXPECT_FALSE(found.passes());
  }
}

// Rows are settled 16 rows after they are read: a SKU met again inside that window, at the end
// of the file or far later, the rows after a refusal (which show nothing), and the cap of lines
// a kind shows come out as when each row is settled at once, wherever the read-ahead's blocks
// end.
TEST(RowCheck, RowsSettledLateSayWhatRowsSettledAtOnceSay) {
  // Both ends are included, and an empty name gives rows that lack a mandatory value: rows(26, 28,
  // "") yields S26 to S28.
  const auto rows = [](int from, int to, const char* name) {
    std::string text;
    for (int i = from; i <= to; ++i) text += "S" + std::to_string(i) + "," + name + "\n";
    return text;
  };
  std::string capped;
  for (int i = 1; i <= 25; ++i)
    capped += "Line " + std::to_string(i) + " contains empty value in name\n";
  struct Case {
    const char* name;
    std::string content;
    // Lists only empty values from rows before the refused one. With S5 again in row 26, the empty
    // names in rows 27 to 29 appear only when collecting.
    std::string stop_err;
    std::string stop_refusal;
    std::string collect_err;
  } cases[] = {
      {"a SKU again two rows later; after it a row of too many values, an empty value",
       "sku,name\nS1,x\nS2,\nS1,y\nS3,,extra\n" + rows(4, 30, "z"),
       "Line 2 contains empty value in name\n", "Invalid row 3. SKU S1 is a duplicate.",
       "Invalid row 4. Make sure the values correspond to the header\n"
       "1 row has more values than the header has names.\n"
       "SKU \"S1\" is in rows 1, 3.\n"
       "1 SKU is in more than one row.\n"
       "Line 2 contains empty value in name\n"
       "Line 4 contains empty value in name\n"
       "2 mandatory values are empty.\n"},
      {"the last two rows share a SKU", "sku,name\n" + rows(1, 29, "x") + "S29,y", "",
       "Invalid row 30. SKU S29 is a duplicate.",
       "SKU \"S29\" is in rows 29, 30.\n1 SKU is in more than one row.\n"},
      {"a SKU again 21 rows later", "sku,name\n" + rows(1, 25, "x") + "S5,y\n" + rows(26, 28, ""),
       "", "Invalid row 26. SKU S5 is a duplicate.",
       "SKU \"S5\" is in rows 5, 26.\n1 SKU is in more than one row.\n"
       "Line 27 contains empty value in name\nLine 28 contains empty value in name\n"
       "Line 29 contains empty value in name\n3 mandatory values are empty.\n"},
      {"25 empty values", "sku,name\n" + rows(1, 25, ""), capped,
       "Please correct the mistake(s) then re-upload.",
       capped.substr(0, capped.find("Line 21")) +
           "... and 5 more.\n25 mandatory values are empty.\n"},
  };
  for (const auto& c : cases) {
    for (const ReadLayout layout : {ReadLayout{}, ReadLayout{7, 8}}) {
      SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(layout.block));
      ScratchFile file("late.csv", c.content);
      Outcome stopped = check(file.path(), RowCheckOptions{}, layout);
      EXPECT_EQ(stopped.ending, (morv::testing::Ending{1, c.stop_refusal}));
      EXPECT_EQ(stopped.err, c.stop_err);
      RowCheckOptions collect;
      collect.faults = RowCheckOptions::Faults::collect_all;
      Outcome collected = check(file.path(), collect, layout);
      EXPECT_EQ(collected.ending, morv::testing::Ending{});
      EXPECT_EQ(collected.err, c.collect_err);
    }
  }
}

}  // namespace
}  // namespace morv::csv_input
