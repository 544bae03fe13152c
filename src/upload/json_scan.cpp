#include "upload/json_scan.h"

#include <nlohmann/json.hpp>
#include <string>

namespace morv::upload {
namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  std::size_t at = 0;

  void skip_blanks() {
    while (at < n_ && is_blank(p_[at])) ++at;
  }
  bool next_is(unsigned char c) const { return at < n_ && p_[at] == c; }

  // At the opening quote; ends past the closing one. `escaped`: the text holds a backslash.
  bool string(bool& escaped) {
    std::size_t i = at + 1;
    escaped = false;
    while (i < n_) {
      unsigned char c = p_[i];
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++i;
      } else if (c == '"') {
        at = i + 1;
        return true;
      } else if (c == '\\') {
        escaped = true;
        if (!escape(i)) return false;
      } else if (!utf8_sequence(i)) {
        return false;  // a control character or malformed UTF-8
      }
    }
    return false;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    std::size_t start = at, i = at;
    if (p_[i] == '-') ++i;
    std::size_t first_digit = i;
    if (i < n_ && p_[i] == '0') {
      ++i;
    } else if (i < n_ && p_[i] >= '1' && p_[i] <= '9') {
      while (i < n_ && is_digit(p_[i])) ++i;
    } else {
      return false;
    }
    bool integer = true;
    std::size_t digits = i - first_digit;
    if (i < n_ && p_[i] == '.') {
      integer = false;
      if (++i >= n_ || !is_digit(p_[i])) return false;
      while (i < n_ && is_digit(p_[i])) ++i;
    }
    if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
      integer = false;
      if (++i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
      if (i >= n_ || !is_digit(p_[i])) return false;
      while (i < n_ && is_digit(p_[i])) ++i;
    }
    at = i;
    // A fraction, an exponent or an integer too long for 64 bits is read as a double, and one
    // beyond its range is refused: the parser itself decides those.
    if (integer && digits <= 18) return true;
    return nlohmann::json::accept(
        std::string_view(reinterpret_cast<const char*>(p_ + start), i - start));
  }

  bool literal(std::string_view word) {
    if (n_ - at < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_ + at), word.size()) != word) return false;
    at += word.size();
    return true;
  }

 private:
  // At a backslash: a simple escape or \uXXXX (a high surrogate only with a low one after it).
  bool escape(std::size_t& i) {
    if (i + 1 >= n_) return false;
    switch (p_[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    long code = code_unit(i + 2);
    if (code < 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    i += 6;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= n_ || p_[i] != '\\' || p_[i + 1] != 'u') return false;
      long low = code_unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 6;
    }
    return true;
  }

  long code_unit(std::size_t i) const {
    if (i > n_ || n_ - i < 4) return -1;
    long code = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int digit = hex_digit(p_[i + k]);
      if (digit < 0) return -1;
      code = code * 16 + digit;
    }
    return code;
  }

  // A well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates).
  bool utf8_sequence(std::size_t& i) {
    unsigned char c = p_[i];
    std::size_t more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n_ - i <= more) return false;
    if (p_[i + 1] < low || p_[i + 1] > high) return false;
    for (std::size_t k = 2; k <= more; ++k) {
      if (p_[i + k] < 0x80 || p_[i + k] > 0xBF) return false;
    }
    i += more + 1;
    return true;
  }

  const unsigned char* p_;
  std::size_t n_;
};

}  // namespace

JsonScan scan_json(std::string_view text, std::string_view name) {
  Scanner scan(text);
  const std::size_t end = text.size();
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    if (text.substr(0, 3) != "\xEF\xBB\xBF") return {};
    scan.at = 3;
  }
  std::string open;  // '{' or '[' per container entered and not yet closed
  bool object = false;
  bool wanted = false;  // the top-level member now read is the one asked for
  std::size_t value_start = 0;
  std::string_view member;

  // At a member name (blanks skipped): reads it and the colon after it.
  auto member_name = [&]() {
    std::size_t start = scan.at;
    bool escaped = false;
    if (!scan.next_is('"') || !scan.string(escaped)) return false;
    if (open.size() == 1) {
      std::string_view quoted = text.substr(start, scan.at - start);
      if (escaped) {
        auto key = nlohmann::json::parse(quoted, nullptr, false);
        wanted = key.is_string() && key.get_ref<const std::string&>() == name;
      } else {
        wanted = quoted.substr(1, quoted.size() - 2) == name;
      }
    }
    scan.skip_blanks();
    if (!scan.next_is(':')) return false;
    ++scan.at;
    return true;
  };

  for (;;) {
    scan.skip_blanks();
    if (scan.at >= end) return {};
    if (open.size() == 1 && wanted) value_start = scan.at;
    unsigned char c = static_cast<unsigned char>(text[scan.at]);
    bool escaped = false;
    if (c == '{' || c == '[') {
      if (open.empty()) object = c == '{';
      open.push_back(static_cast<char>(c));
      ++scan.at;
      scan.skip_blanks();
      if (!scan.next_is(c == '{' ? '}' : ']')) {
        if (c == '{' && !member_name()) return {};
        continue;
      }
      open.pop_back();
      ++scan.at;
    } else if (c == '"') {
      if (!scan.string(escaped)) return {};
    } else if (c == '-' || is_digit(c)) {
      if (!scan.number()) return {};
    } else if (!scan.literal("true") && !scan.literal("false") && !scan.literal("null")) {
      return {};
    }

    // A value ended: close what it ends, then go on to the next value.
    for (;;) {
      if (open.size() == 1 && wanted) {
        member = text.substr(value_start, scan.at - value_start);
        wanted = false;
      }
      scan.skip_blanks();
      if (open.empty()) {
        // The parser takes a NUL byte where a token would start as the end of the input.
        if (scan.at != end && text[scan.at] != '\0') return {};
        return {object ? JsonShape::object : JsonShape::other,
                object ? member : std::string_view()};
      }
      char container = open.back();
      if (scan.next_is(',')) {
        ++scan.at;
        if (container == '{') {
          scan.skip_blanks();
          if (!member_name()) return {};
        }
        break;
      }
      if (!scan.next_is(container == '{' ? '}' : ']')) return {};
      open.pop_back();
      ++scan.at;
    }
  }
}

}  // namespace morv::upload
