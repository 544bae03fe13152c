/*
 * Guesses which name from a list a mistyped or shortened word was meant to be. closest_name()
 * first looks for the nearest name within a small edit limit, then for a single name that starts
 * with the word. closest_column() runs that search and, if it finds nothing, tries a looser match
 * on characters in order. Both fallback searches give up as soon as a second name fits.
 */
#include "base/closest_name.h"

#include <algorithm>
#include <cstddef>

namespace morv::base {
namespace {

// Strips the whole run of leading `prefix` characters, so "--all" and "-all" both become "all".
// With '\0' nothing is stripped.
std::string_view without(std::string_view name, char prefix) {
  while (prefix != '\0' && !name.empty() && name.front() == prefix) name.remove_prefix(1);
  return name;
}

// Edits (insert, delete, replace, swap of neighbours) that turn `a` into `b`; the optimal
// string alignment distance.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; row 0
  // and column 0 are pure inserts and deletes.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order cost one edit on top of the cell before both: "ab" to "ba"
      // is 1, where two replacements would make 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest_name(std::string_view typed,
                                        const std::vector<std::string>& names,
                                        char ignored_prefix) {
  const std::string_view word = without(typed, ignored_prefix);
  if (word.empty()) return std::nullopt;
  std::optional<std::string> best;
  std::size_t best_distance = word.size() <= 4 ? 1 : 2;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, without(name, ignored_prefix));
    // At the limit itself only the first name is taken; after that a name must be strictly nearer,
    // so a tie goes to the earlier one in `names`.
    if (distance < best_distance || (distance == best_distance && !best)) {
      best = name;
      best_distance = distance;
    }
  }
  if (best) return best;
  std::optional<std::string> prefixed;
  for (const std::string& name : names) {
    if (without(name, ignored_prefix).substr(0, word.size()) != word) continue;
    if (prefixed) return std::nullopt;  // more than one: no guess
    prefixed = name;
  }
  return prefixed;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `name` holds the characters of `typed` in order, beginning with its first.
bool abbreviates(std::string_view typed, std::string_view name) {
  if (typed.empty() || name.empty() || lower(typed[0]) != lower(name[0])) return false;
  std::size_t at = 0;
  for (char c : name) {
    // Taking each character at its earliest match is enough: "artnr" finds a, r, t, then n and the
    // last r of "Artikelnummer".
    if (at < typed.size() && lower(c) == lower(typed[at])) ++at;
  }
  return at == typed.size();
}

}  // namespace

std::optional<std::string> closest_column(std::string_view typed,
                                          const std::vector<std::string>& names) {
  if (auto close = closest_name(typed, names)) return close;
  // One or two characters would fit too many names in order.
  if (typed.size() < 3) return std::nullopt;
  std::optional<std::string> abbreviated;
  for (const std::string& name : names) {
    if (!abbreviates(typed, name)) continue;
    if (abbreviated) return std::nullopt;  // more than one: no guess
    abbreviated = name;
  }
  return abbreviated;
}

}  // namespace morv::base
