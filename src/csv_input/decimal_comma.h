#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morv::csv_input {

// A cell of a --decimal-comma column as it is sent: a number written with a decimal comma and,
// optionally, points between groups of three digits ("-?[0-9]+(,[0-9]+)?" or
// "-?[0-9]{1,3}(\.[0-9]{3})+(,[0-9]+)?") with a decimal point and no thousands points
// ("1.338,00" -> "1338.00", "1.338" -> "1338", "12,5" -> "12.5"); an empty cell stays empty.
// nullopt for any other text ("1.5", "12,5 €", "1.33,0"): a fault of its row.
std::optional<std::string> decimal_point_form(std::string_view cell);

}  // namespace morv::csv_input
