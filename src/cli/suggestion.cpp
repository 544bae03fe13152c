/*
 * Turns a mistyped command-line option into an error message, with a suggestion where one is near
 * enough. unknown_option walks argv, stepping over known options and their values, and stops at
 * the first dashed word the app does not know. closest_option then compares that word with the
 * app's long names, first by edit distance and, failing that, by unique prefix.
 */
#include "cli/suggestion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace morv::cli {
namespace {

std::string_view without_dashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name;
}

// Edits (insert, delete, replace, swap of neighbours) that turn `a` into `b`; the optimal
// string alignment distance.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; the
  // extra row and column stand for the empty prefixes.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "chekc" and "check" the last two characters are crossed, so the cost is d[3][3] + 1 =
      // 1 instead of two replacements.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest_option(std::string_view typed,
                                          const std::vector<std::string>& names) {
  const std::string_view word = without_dashes(typed);
  if (word.empty()) return std::nullopt;
  std::optional<std::string> best;
  // Starts as the largest distance allowed, so the first match may equal it; after that only a
  // smaller one replaces it, and a tie keeps the earlier name.
  std::size_t best_distance = word.size() <= 4 ? 1 : 2;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, without_dashes(name));
    if (distance < best_distance || (distance == best_distance && !best)) {
      best = name;
      best_distance = distance;
    }
  }
  if (best) return best;
  std::optional<std::string> prefixed;
  for (const std::string& name : names) {
    if (without_dashes(name).substr(0, word.size()) != word) continue;
    if (prefixed) return std::nullopt;  // more than one: no guess
    prefixed = name;
  }
  return prefixed;
}

std::optional<std::string> unknown_option(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    const std::string name(arg.substr(0, arg.find('=')));
    if (app.get_option_no_throw(name) != nullptr) {
      // Its value, when it takes one in the next word, is no option.
      const CLI::Option* option = app.get_option_no_throw(name);
      // For an option that takes a value, "--name 4" skips the "4"; in "--name=4" the word is
      // longer than the name, so the next word is still examined.
      if (option->get_expected_max() != 0 && name.size() == arg.size()) ++i;
      continue;
    }
    // Only the displayed text is made printable; matching uses the name as typed.
    const std::string shown = base::printable(name);
    if (auto meant = closest_option(name, names)) {
      return fmt::format("unknown option {}; did you mean {}?", shown, *meant);
    }
    return fmt::format("unknown option {}", shown);
  }
  return std::nullopt;
}

}  // namespace morv::cli
