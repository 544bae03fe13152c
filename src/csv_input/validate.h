#pragma once

#include <memory>
#include <string>
#include <vector>

#include "csv_input/csv_reader.h"
#include "csv_input/input_file.h"

#include "base/console.h"
#include "base/interrupts.h"

namespace morv::csv_input {

// Columns every file must have, tested in this order.
inline const std::vector<std::string> MANDATORY_FIELDS{"sku", "name"};

// The validation pass over `file`: path suffix, dialect, header, extra-content names, then every
// row (entry count, unique SKU, non-empty mandatory values), with every message and trace line.
// Returns the reader (header read, ready for restart()) and leaves the file rewound. On a refusal
// the reasons go through print_error, then RunAborted(1); a stop request ends it with
// RunAborted::interrupted (reported by the command line).
std::unique_ptr<CsvReader> validate(InputFile& file, base::Console& console,
                                    const base::Interrupts& interrupts);

}  // namespace morv::csv_input
