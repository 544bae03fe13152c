/*
 * Builds the pieces of --help that CLI11 asks a formatter for, all resting on wrap_words for line
 * breaks. For an option, make_option joins the name from make_option_name with the value word that
 * make_option_opts takes from value_name, then sets the description beside or below it. Widths are
 * counted in bytes, so a non-ASCII character takes more room than it shows.
 */
#include "cli/help_format.h"

namespace morv::cli {

std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With `<=` an empty text still gives one empty line, and a text ending in a line break gives an
  // empty last one.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view paragraph = text.substr(start, end - start);
    std::string line;
    std::size_t p = 0;
    while (p < paragraph.size()) {
      const std::size_t word_start = paragraph.find_first_not_of(' ', p);
      if (word_start == std::string_view::npos) break;
      const std::size_t word_end = std::min(paragraph.find(' ', word_start), paragraph.size());
      const std::string_view word = paragraph.substr(word_start, word_end - word_start);
      // The 1 is the blank between words: "one two" at width 6 needs 3 + 1 + 3 = 7 and breaks. An
      // empty line takes its word however long, so the loop always moves on.
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        lines.push_back(std::move(line));
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += word;
      p = word_end;
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string value_name(const CLI::Option& option) {
  if (!option.get_option_text().empty()) return option.get_option_text();
  const std::string type = option.get_type_name();
  // CLI11 shows a set check as "TEXT:{a,b}": dropping ":{" and "}" leaves "a,b", shown as "a|b". A
  // choice that is itself a comma would be turned into a bar as well, so such an option needs an
  // option_text.
  const std::size_t set = type.find(":{");
  if (set != std::string::npos && type.back() == '}') {
    std::string choices = type.substr(set + 2, type.size() - set - 3);
    for (char& c : choices) {
      if (c == ',') c = '|';
    }
    return choices;
  }
  const std::string base = type.substr(0, type.find(':'));
  if (base == "INT" || base == "UINT" || base == "NUMBER" || base == "FLOAT") return "N";
  return "VALUE";
}

std::string HelpFormatter::make_option_name(const CLI::Option* option, bool is_positional) const {
  if (is_positional) return option->get_name(true, false);
  std::string names = option->get_name(false, true);
  std::string spaced;
  for (char c : names) {
    spaced += c;
    if (c == ',') spaced += ' ';
  }
  return spaced;
}

std::string HelpFormatter::make_option_opts(const CLI::Option* option) const {
  // A flag takes no value.
  if (option->get_positional() || option->get_expected_max() == 0) return "";
  return " " + value_name(*option);
}

std::string HelpFormatter::make_option(const CLI::Option* option, bool is_positional) const {
  std::string head = "  " + make_option_name(option, is_positional) + make_option_opts(option);
  // `width_` must be greater than DESCRIPTION_COLUMN, since the difference is unsigned.
  const std::vector<std::string> lines =
      wrap_words(option->get_description(), width_ - DESCRIPTION_COLUMN);
  const std::string indent(DESCRIPTION_COLUMN, ' ');
  std::string out;
  std::size_t first = 0;
  // A head of up to 22 characters leaves two blanks before column 24 and shares its line with the
  // description's first line; `first` then starts the loop below at the second.
  if (head.size() + 2 <= DESCRIPTION_COLUMN) {
    head.resize(DESCRIPTION_COLUMN, ' ');
    out = head + (lines.empty() ? "" : lines[0]);
    first = 1;
  } else {
    out = head;
  }
  // No blank at the end of a line.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += '\n';
  for (std::size_t i = first; i < lines.size(); ++i) out += indent + lines[i] + '\n';
  return out;
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  std::string out;
  for (const std::string& line : wrap_words(app->get_description(), width_)) out += line + '\n';
  return out;
}

}  // namespace morv::cli
