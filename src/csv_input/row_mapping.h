#pragma once

#include <nlohmann/json.hpp>

#include "csv_input/column_plan.h"
#include "csv_input/lower_case.h"
#include "csv_input/row.h"

namespace morv::csv_input {

// The two documents sent for one row: the product itself and its extra content.
struct MappedRow {
  nlohmann::ordered_json post_data;
  nlohmann::ordered_json kiv_data;
};

// Maps a validated row read under the header `plan` was made from. Each extra-content column
// (header order) goes into kiv_data under its lower-cased part (one part) or into a map under
// the lower-cased first part (two parts; a plain value under that key gives way to a new map,
// and a later one-part column replaces a map); every other entry goes into post_data under its
// lower-cased name, the later of two equal keys winning in the first one's place; "image" is
// dropped. Absent values become null, the others are sent as they are, but for the cells of a
// decimal-comma column, sent in decimal_point_form(). The surplus values of a
// row (refused by validation) are not mapped. Linear in the number of columns: the plan has
// settled every key and collision.
MappedRow map_row(const Row& row, const ColumnPlan& plan);

}  // namespace morv::csv_input
