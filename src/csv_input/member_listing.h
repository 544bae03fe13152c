#pragma once

#include <string>
#include <vector>

#include "csv_input/column_plan.h"
#include "csv_input/header.h"

namespace morv::csv_input {

// What --check says of the documents the rows become, from the plan of their header: the
// members of each product in the order sent ("Members sent: sku, name, bild (column Bild)",
// naming the column where its name is not the member's, and a decimal-comma column), the
// members of the extra content when there are any ("KIV members sent: custom, link (en, fr)"),
// and the columns whose values are never sent, with why ("Columns never sent: image, Name (a
// later column is sent as "name")"), when there are any.
std::vector<std::string> member_lines(const Header& header, const ColumnPlan& plan);

}  // namespace morv::csv_input
