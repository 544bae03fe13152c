#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morv::cli {

// Lays out --help for a terminal of `width` columns (80 by default): each option with its value
// named ("--jobs N", "--delimiter ,|;") and no type names of the parser, its description
// wrapped at word boundaries in a column of its own, beside the option when it fits there, else
// on the lines below it.
class HelpFormatter : public CLI::Formatter {
 public:
  static constexpr std::size_t WIDTH = 80;
  // Where descriptions start: two columns of indent, the option, at least two blanks.
  static constexpr std::size_t DESCRIPTION_COLUMN = 24;

  explicit HelpFormatter(std::size_t width = WIDTH) : width_(width) {}

  std::string make_option(const CLI::Option* option, bool is_positional) const override;
  std::string make_option_name(const CLI::Option* option, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* option) const override;
  std::string make_description(const CLI::App* app) const override;

 private:
  std::size_t width_;
};

// The word an option's value is shown as: its option_text() when it has one; else the choices
// of a set it is checked against, "|"-separated; else N for a number and VALUE for text.
std::string value_name(const CLI::Option& option);

// `text` in lines of at most `width` columns, broken at blanks (a word longer than `width`
// stands alone on its line); a line break in `text` starts a new line.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);

}  // namespace morv::cli
