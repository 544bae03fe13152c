#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/console.h"
#include "base/interrupts.h"
#include "csv_input/input_file.h"
#include "csv_input/validate.h"

namespace morv::csv_input {

// How the pass over the rows treats the faults it finds.
struct RowCheckOptions {
  enum class Faults {
    // Validation: a row with more values than the header has names, or a SKU met before, ends
    // the pass at once with RunAborted(1) saying so; each empty mandatory value is reported as
    // it is met, and refuses the file once every row is read. A fault of the reader ends it
    // after the rows before it, with RunAborted(1) saying what it was. With trace lines.
    stop_at_first,
    // --check: every fault is counted and its first lines kept, then shown kind by kind after
    // the last row (at most 20 lines a kind, then its total; a repeated SKU as one line with up
    // to 5 of its rows, found by a second reading). A fault of the reader ends the check there,
    // shown after what was found before it. Nothing ends the pass but a stop request.
    collect_all,
  };
  Faults faults = Faults::stop_at_first;
  // Whether the resume log holds a SKU, counted in RowsCheck::logged; empty: there is no log.
  std::function<bool(std::string_view)> logged;
  // One line more where it helps (a second line of the refusal, or the last line of --check):
  // after a line that is not UTF-8, LATIN1_HINT; after any other refusal of validation,
  // CHECK_HINT (header_hints.h).
  bool hints = false;
};

// What the pass over the rows found.
struct RowsCheck {
  std::size_t rows = 0;
  std::size_t logged = 0;           // rows whose SKU the `logged` test recognises
  std::size_t too_many_values = 0;  // rows refused for their entry count
  std::size_t duplicate_skus = 0;   // SKUs met more than once
  std::size_t empty_values = 0;     // empty or absent mandatory values
  bool stopped = false;             // a fault of the reader ended the check
  std::size_t not_numbers = 0;      // cells of decimal-comma columns that are no such number
  // Whether a normal run would pass validation.
  bool passes() const {
    return too_many_values == 0 && duplicate_skus == 0 && empty_values == 0 && not_numbers == 0 &&
           !stopped;
  }
};

// The one pass over the rows of a file whose header passed check_header(), from where its
// reader stands: every row has no more values than the header has names, a SKU of its own, its
// mandatory values, and in each decimal-comma column an empty cell or a number so written
// (decimal_point_form; a fault is reported as an empty value is); `options` says whether the first
// fault ends the pass or every fault is collected. Each row's SKU slot is fetched from memory while
// the next 16 records are parsed, the row settled after them; messages, their order and the
// outcome are those of a pass that settles each row at once (a refusal shows nothing of the rows
// after its own). A stop request ends it with RunAborted::interrupted.
RowsCheck check_rows(ValidatedFile& validated, InputFile& file, base::Console& console,
                     const base::Interrupts& interrupts, const RowCheckOptions& options);

}  // namespace morv::csv_input
