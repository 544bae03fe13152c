#include "csv_input/dialect.h"

#include <cstddef>
#include <vector>

namespace morv::csv_input {

namespace {

// Counts the fields of `line` that open with `quote` at the line's start or after `delimiter`
// (and one optional space), and close with `quote` right before `delimiter` or the line's end.
std::size_t quoted_field_votes(std::string_view line, char delimiter, char quote) {
  std::size_t votes = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    bool opens = line[i] == quote && (i == 0 || line[i - 1] == delimiter ||
                                      (line[i - 1] == ' ' && i >= 2 && line[i - 2] == delimiter));
    if (!opens) {
      ++i;
      continue;
    }
    std::size_t close = i + 1;
    for (; close < line.size(); ++close) {
      if (line[close] == quote && (close + 1 == line.size() || line[close + 1] == delimiter)) {
        break;
      }
    }
    if (close >= line.size()) break;
    ++votes;
    i = close + 1;
  }
  return votes;
}

}  // namespace

std::optional<Dialect> detect_dialect(std::string_view header_line, std::optional<char> forced) {
  const std::vector<char> delimiters =
      forced ? std::vector<char>{*forced} : std::vector<char>{',', ';'};
  const char quotes[] = {'"', '\''};

  Dialect best;
  bool found = false;
  std::size_t best_votes = 0;
  // Candidates in order of preference, so a tie keeps "," and '"'.
  for (char delimiter : delimiters) {
    if (!forced && header_line.find(delimiter) == std::string_view::npos) continue;
    if (!found) {
      best.delimiter = delimiter;
      found = true;
    }
    for (char quote : quotes) {
      std::size_t votes = quoted_field_votes(header_line, delimiter, quote);
      if (votes > best_votes) {
        best_votes = votes;
        best.delimiter = delimiter;
        best.quote = quote;
      }
    }
  }
  if (!found) return std::nullopt;

  std::size_t delimiters_seen = 0;
  std::size_t followed_by_space = 0;
  for (std::size_t i = 0; i < header_line.size(); ++i) {
    if (header_line[i] != best.delimiter) continue;
    ++delimiters_seen;
    if (i + 1 < header_line.size() && header_line[i + 1] == ' ') ++followed_by_space;
  }
  best.skip_initial_space = delimiters_seen == followed_by_space;
  return best;
}

}  // namespace morv::csv_input
