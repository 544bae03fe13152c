#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morv::csv_input {

// Whether a header name is an extra-content column: it starts with "kiv:" (lower case only).
bool is_kiv_field(std::string_view header_name);

// The parts of an extra-content column's name: the name split at every ":" without the leading
// "kiv". Views into `header_name`.
std::vector<std::string_view> kiv_parts(std::string_view header_name);

// One or two parts, the first not empty (kiv:custom, kiv:link:en, kiv:link:); false for kiv:,
// kiv::en and kiv:a:b:c.
bool is_valid_kiv_field(std::string_view header_name);

// The extra-content columns among the header names, in header order.
std::vector<std::string> kiv_fields(const std::vector<std::string>& header_names);

}  // namespace morv::csv_input
