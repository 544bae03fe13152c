#include "cli/toml_nesting.h"

#include <vector>

namespace morv::cli {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  TomlNesting scan() {
    while (at_ < text_.size()) statement();
    return deepest_;
  }

 private:
  bool more() const { return at_ < text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }
  void advance() {
    if (text_[at_] == '\n') ++line_;
    ++at_;
  }
  void reach(std::size_t depth) {
    if (depth > deepest_.depth) deepest_ = {depth, line_};
  }
  void skip_blanks() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\r')) advance();
  }
  void skip_comment() {
    while (more() && peek() != '\n') advance();
  }

  // A string from its opening quote on: "...", '...', """...""" or '''...''' (across lines).
  void skip_string() {
    const char quote = peek();
    const bool basic = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      at_ += 3;
      while (more() && !(peek() == quote && peek(1) == quote && peek(2) == quote)) {
        if (basic && peek() == '\\') advance();
        if (more()) advance();
      }
      // A closing run may hold up to two more quotes of the string.
      while (more() && peek() == quote) advance();
      return;
    }
    advance();
    while (more() && peek() != quote && peek() != '\n') {
      if (basic && peek() == '\\') advance();
      if (more()) advance();
    }
    if (more() && peek() == quote) advance();
  }

  // One line's statement: a table header, a key and its value, or nothing.
  void statement() {
    skip_blanks();
    if (!more()) return;
    const char c = peek();
    if (c == '\n') {
      advance();
    } else if (c == '#') {
      skip_comment();
    } else if (c == '[') {
      header();
    } else {
      key_value(table_depth_);
    }
  }

  // [a.b."c.d"] or [[a.b]]: as deep as its segments, an array of tables one more.
  void header() {
    advance();
    std::size_t depth = 1;
    if (peek() == '[') {
      advance();
      ++depth;
    }
    while (more() && peek() != ']' && peek() != '\n') {
      if (peek() == '"' || peek() == '\'') {
        skip_string();
        continue;
      }
      if (peek() == '.') ++depth;
      advance();
    }
    table_depth_ = depth;
    reach(depth);
    skip_comment();
  }

  // A key (dotted: a table per segment before the last) from here to its "=", then its value.
  void key_value(std::size_t depth) {
    std::vector<std::size_t> open;  // the depth outside each inline table or array still open
    std::vector<char> kinds;        // '{' or '['
    bool in_key = true;
    while (more()) {
      const char c = peek();
      if (c == '"' || c == '\'') {
        skip_string();
        continue;
      }
      if (c == '#') {
        skip_comment();
        continue;
      }
      if (c == '\n') {
        // A line ends the statement unless an array (or an inline table) is still open.
        if (kinds.empty()) return;
        advance();
        continue;
      }
      advance();
      if (in_key && c == '.') {
        reach(++depth);
      } else if (c == '=') {
        in_key = false;
      } else if (!in_key && (c == '{' || c == '[')) {
        open.push_back(depth);
        kinds.push_back(c);
        reach(++depth);
        in_key = c == '{';
      } else if ((c == '}' || c == ']') && !kinds.empty()) {
        depth = open.back();
        open.pop_back();
        kinds.pop_back();
        in_key = false;
      } else if (c == ',' && !kinds.empty()) {
        depth = open.back() + 1;
        in_key = kinds.back() == '{';
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  std::size_t table_depth_ = 0;
  TomlNesting deepest_;
};

}  // namespace

TomlNesting toml_nesting(std::string_view text) { return Scanner(text).scan(); }

}  // namespace morv::cli
