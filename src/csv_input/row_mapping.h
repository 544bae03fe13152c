#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "csv_input/lower_case.h"
#include "csv_input/row.h"

namespace morv::csv_input {

// The two documents sent for one row: the product itself and its extra content.
struct MappedRow {
  nlohmann::ordered_json post_data;
  nlohmann::ordered_json kiv_data;
};

// Maps a validated row. Each extra-content column (`kiv_fields`, header order) goes into
// kiv_data under its lower-cased part (one part) or into a map under the lower-cased first part
// (two parts); every other entry goes into post_data under its lower-cased name, the later of
// two equal keys winning in the first one's place; "image" is dropped. Absent values become
// null. The surplus values of a row (refused by validation) are not mapped.
MappedRow map_row(const Row& row, const std::vector<std::string>& kiv_fields);

}  // namespace morv::csv_input
