#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morv::upload {

// What an export wrote that would not come back the same way if the file were imported, and
// the cells a spreadsheet would run: counted while the rows are made, told as one warning line
// each (lines()) once the file is written.
struct ExportFindings {
  // Up to a few names, for a line that names what it counts.
  struct Names {
    std::size_t count = 0;
    std::vector<std::string> first;
    void add(std::string_view name);
  };

  std::size_t formulas = 0;    // cells that begin as a formula does, written as they are
  std::size_t structured = 0;  // member values held as objects or lists: written as JSON
  Names not_lower_case;        // column names the import would lower-case
  std::size_t images = 0;      // products with an image (the import never sends one)
  std::size_t deep_kiv = 0;    // kiv values deeper than two levels, or lists: written as JSON
  Names kiv_shapes;            // kiv keys a value in one product and an object in another
  std::size_t nulls = 0;       // member values that are null: empty cells
  // Products lacking a member that others hold as a number: an empty cell, sent as empty text.
  std::size_t numbers_lacking = 0;
  Names numbers_lacked;            // those members
  std::size_t booleans = 0;        // values that are true or false: written as text
  std::size_t left_out = 0;        // values whose names no column of the import can carry
  Names left_out_names;            // those names
  std::size_t kiv_not_object = 0;  // products whose kiv_data is neither an object nor null
  std::size_t nameless = 0;        // products without a name, which the import refuses

  // One line per finding that counted anything, each beginning with "Warning: ", in the order
  // of the members above.
  std::vector<std::string> lines() const;
};

}  // namespace morv::upload
