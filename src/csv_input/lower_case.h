#pragma once

#include <string>
#include <string_view>

namespace morv::csv_input {

// Full Unicode lower-casing (root locale), e.g. "ÄBC" → "äbc", "Größe" → "größe".
std::string lower_case(std::string_view utf8);

}  // namespace morv::csv_input
