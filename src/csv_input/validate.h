#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/interrupts.h"
#include "csv_input/column_plan.h"
#include "csv_input/column_renames.h"
#include "csv_input/csv_reader.h"
#include "csv_input/input_file.h"

namespace morv::csv_input {

// What the validation pass hands on to the upload: the reader and the plan of its header.
struct ValidatedFile {
  std::unique_ptr<CsvReader> reader;  // header read, ready for restart()
  ColumnPlan plan;                    // made from reader->header(), checked with it
};

// How the file is read and what a refusal says, beyond the plain run.
struct ReadOptions {
  std::optional<char> delimiter;  // --delimiter: replaces the one found from the header line
  ColumnRenames renames;          // --column: header names replaced before they are checked
  // One line after a refusal, naming the option of the command line that helps (see
  // header_hints.h); off for callers that have no such options.
  bool hints = false;
  // The columns the header must have: MANDATORY_FIELDS, or SKU_ONLY.
  std::vector<std::string> mandatory = MANDATORY_FIELDS;
  // --decimal-comma: columns (header names, after the renames) whose cells are numbers written
  // with a decimal comma.
  std::vector<std::string> decimal_comma;
};

// The part of validation that comes before the rows: path suffix, dialect, header (mandatory
// names, extra-content names, no later column sent under a mandatory name), with their messages
// and trace lines. Returns the reader (header read) and the plan; a refusal: RunAborted(1) with
// its lines (every missing name, every invalid extra-content name, ...). `delimiter`
// (--delimiter) replaces the one found from the header line.
ValidatedFile check_header(InputFile& file, base::Console& console,
                           std::optional<char> delimiter = std::nullopt);
// The same with `options`: the renames are applied right after the header is read (a `from`
// that is not in the header is refused, naming it), and with `hints` a missing mandatory name
// is followed by missing_column_hint() when there is one, and a rename's or a decimal-comma
// column's name the header lacks by a guess at the header name meant, when one is close. A
// decimal-comma column the header lacks, or the sku column as one, is refused (RunAborted(1)).
ValidatedFile check_header(InputFile& file, base::Console& console, const ReadOptions& options);

// The validation pass over `file`: check_header(), then every row (entry count, unique SKU,
// non-empty mandatory values) by check_rows() stopping at the first fault, with every message
// and trace line. Returns the reader and the column plan the header was checked with, and
// leaves the file rewound. A refusal ends it with RunAborted(1), its closing lines in the
// message; a stop request with RunAborted::interrupted.
// `delimiter` (--delimiter) replaces the one found from the header line.
ValidatedFile validate(InputFile& file, base::Console& console, const base::Interrupts& interrupts,
                       std::optional<char> delimiter = std::nullopt);
// The same with `options` (see check_header); with `hints` a refusal of the rows ends with one
// more line (see RowCheckOptions::hints).
ValidatedFile validate(InputFile& file, base::Console& console, const base::Interrupts& interrupts,
                       const ReadOptions& options);

}  // namespace morv::csv_input
