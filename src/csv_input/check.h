#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/console.h"
#include "base/interrupts.h"
#include "csv_input/input_file.h"
#include "csv_input/validate.h"

namespace morv::csv_input {

// What a check of every row found.
struct RowsCheck {
  std::size_t rows = 0;
  std::size_t logged = 0;           // rows whose SKU the `logged` test recognises
  std::size_t too_many_values = 0;  // rows refused for their entry count
  std::size_t duplicate_skus = 0;   // SKUs met more than once
  std::size_t empty_values = 0;     // empty or absent mandatory values
  bool stopped = false;             // a fault of the reader ended the check
  // Whether a normal run would pass validation.
  bool passes() const {
    return too_many_values == 0 && duplicate_skus == 0 && empty_values == 0 && !stopped;
  }
};

// --check: every row of a file whose header passed check_header(), mapped as the upload would
// map it, and every fault reported in one pass instead of the first one: rows with more values
// than the header has names, duplicate SKUs (a line per SKU with up to 5 of its rows), empty
// mandatory values; at most 20 lines a kind, each kind followed by its total. A fault that stops
// the reader (an unclosed quote, bytes that are not UTF-8, an oversized record) ends the check
// there, after what was found before it. `logged` says whether the resume log holds a SKU. A
// stop request ends it with RunAborted::interrupted.
RowsCheck check_rows(ValidatedFile& validated, InputFile& file, base::Console& console,
                     const base::Interrupts& interrupts,
                     const std::function<bool(std::string_view)>& logged);

}  // namespace morv::csv_input
