/*
 * Tests and splits header names at their colons; validity rests on the parts alone, so the prefix
 * is a separate test.
 */
#include "csv_input/kiv.h"

namespace morv::csv_input {

bool is_kiv_field(std::string_view header_name) { return header_name.substr(0, 4) == "kiv:"; }

std::vector<std::string_view> kiv_parts(std::string_view header_name) {
  std::vector<std::string_view> parts;
  std::size_t colon = header_name.find(':');
  if (colon == std::string_view::npos) return parts;
  std::string_view rest = header_name.substr(colon + 1);
  for (;;) {
    std::size_t next = rest.find(':');
    // Without a further colon, next is npos and the whole rest is taken: "kiv:link:" gives "link",
    // then an empty part.
    parts.push_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return parts;
}

bool is_valid_kiv_field(std::string_view header_name) {
  auto parts = kiv_parts(header_name);
  // The size test guards front(): a name without a colon has no parts.
  return (parts.size() == 1 || parts.size() == 2) && !parts.front().empty();
}

std::vector<std::string> kiv_fields(const std::vector<std::string>& header_names) {
  std::vector<std::string> fields;
  for (const auto& name : header_names) {
    if (is_kiv_field(name)) fields.push_back(name);
  }
  return fields;
}

}  // namespace morv::csv_input
