#include "csv_input/decimal_comma.h"

namespace morv::csv_input {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at `at`: its length.
std::size_t digits_at(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && digit(text[end])) ++end;
  return end - at;
}

}  // namespace

std::optional<std::string> decimal_point_form(std::string_view cell) {
  if (cell.empty()) return std::string();
  std::string out;
  std::size_t at = 0;
  if (cell[0] == '-') {
    out += '-';
    at = 1;
  }
  // The whole part: digits alone, or 1 to 3 digits then groups of a point and three digits.
  const std::size_t lead = digits_at(cell, at);
  if (lead == 0) return std::nullopt;
  out.append(cell.substr(at, lead));
  at += lead;
  if (at < cell.size() && cell[at] == '.') {
    if (lead > 3) return std::nullopt;
    while (at < cell.size() && cell[at] == '.') {
      if (digits_at(cell, at + 1) != 3) return std::nullopt;
      out.append(cell.substr(at + 1, 3));
      at += 4;
    }
  }
  // The fraction: a comma and at least one digit, the end of the cell after them.
  if (at < cell.size() && cell[at] == ',') {
    const std::size_t fraction = digits_at(cell, at + 1);
    if (fraction == 0) return std::nullopt;
    out += '.';
    out.append(cell.substr(at + 1, fraction));
    at += 1 + fraction;
  }
  if (at != cell.size()) return std::nullopt;
  return out;
}

}  // namespace morv::csv_input
