#include "upload/export_cells.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace morv::upload {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool needs_quotes(std::string_view text, std::string_view also) {
  if (text.empty()) return false;
  const char first = text.front();
  const char last = text.back();
  if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return true;
  // A table of the bytes to look for, made again only when they change (every cell of a file asks
  // for the same): find_first_of looks each byte up in `also` with memchr, which took a tenth of
  // an export's time.
  thread_local std::string table_of;
  thread_local std::array<bool, 256> special{};
  if (also != table_of) {
    table_of = also;
    special.fill(false);
    for (const char c : also) special[static_cast<unsigned char>(c)] = true;
  }
  for (const char c : text) {
    if (special[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t at = 0;;) {
    const std::size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, quote + 1 - at));
    out += '"';
    at = quote + 1;
  }
  out += '"';
}

// [+-]?DIGITS(.DIGITS)? or [+-]?.DIGITS: what a spreadsheet reads as a number.
bool is_plain_number(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::size_t whole = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  bool digits = at > whole;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    if (at == fraction) return false;
    digits = true;
  }
  return digits && at == text.size();
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text, char delimiter) {
  const char special[] = {delimiter, '"', '\r', '\n', '\0'};
  if (needs_quotes(text, std::string_view(special, 4))) {
    append_quoted(out, text);
  } else {
    out.append(text);
  }
}

void append_header_field(std::string& out, std::string_view name, char delimiter) {
  const char special[] = {delimiter, '"', '\r', '\n', ',', ';', '\'', '\0'};
  if (needs_quotes(name, std::string_view(special, 7))) {
    append_quoted(out, name);
  } else {
    out.append(name);
  }
}

std::string fraction_text(double value) {
  // What dump() does for a double, without building its serializer and output for each cell
  // (four fifths of the cell's time): the same routine of the library for the digits.
  if (!std::isfinite(value)) return "null";
  std::array<char, 64> digits;
  char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  return std::string(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

std::string plain_number(std::string json_text) {
  const std::size_t e = json_text.find_first_of("eE");
  if (e == std::string::npos) return json_text;
  const bool negative = !json_text.empty() && json_text[0] == '-';
  const std::string mantissa = json_text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  long exponent = 0;
  bool down = false;
  std::size_t at = e + 1;
  if (at < json_text.size() && (json_text[at] == '+' || json_text[at] == '-')) {
    down = json_text[at++] == '-';
  }
  for (; at < json_text.size() && is_digit(json_text[at]); ++at) {
    if (exponent < 100000) exponent = exponent * 10 + (json_text[at] - '0');
  }
  if (down) exponent = -exponent;
  std::string digits;
  long point = 0;  // digits before the decimal point
  for (char c : mantissa) {
    if (c == '.') {
      point = static_cast<long>(digits.size());
    } else {
      digits += c;
    }
  }
  if (mantissa.find('.') == std::string::npos) point = static_cast<long>(digits.size());
  point += exponent;
  std::string text = negative ? "-" : "";
  const long size = static_cast<long>(digits.size());
  if (point >= size) {
    text += digits;
    text.append(static_cast<std::size_t>(point - size), '0');
  } else if (point <= 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-point), '0');
    text += digits;
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point));
    text += '.';
    text += digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

bool looks_like_formula(std::string_view cell) {
  if (cell.empty()) return false;
  const char first = cell.front();
  if (first != '=' && first != '+' && first != '-' && first != '@') return false;
  return !is_plain_number(cell);
}

}  // namespace morv::upload
