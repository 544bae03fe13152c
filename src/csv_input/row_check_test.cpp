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
  RowsCheck found;
  std::string err;
};

Outcome check(const std::string& path, const RowCheckOptions& options) {
  Outcome outcome;
  TestConsole console;
  auto input = InputFile::open(path);
  ValidatedFile validated = check_header(*input, console.console);
  outcome.ending = morv::testing::ending_of([&] {
    outcome.found = check_rows(validated, *input, console.console, console.interrupts, options);
  });
  outcome.err = console.err.str();
  return outcome;
}

// One file, both policies: validation ends at the first fault that refuses a row; --check goes
// on through every row and reports each kind together.
TEST(RowCheck, EachPolicyOnTheSameFaults) {
  struct Case {
    const char* name;
    std::string content;
    std::string stop_err;      // printed before validation ends
    std::string stop_refusal;  // the message it ends with
    std::string collect_err;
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
    if (auto at = err.find("%s"); at != std::string::npos) err.replace(at, 2, file.path());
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

}  // namespace
}  // namespace morv::csv_input
