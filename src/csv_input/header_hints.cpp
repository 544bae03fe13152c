/*
 * Explains a missing mandatory column by trying two causes in turn: a name that differs only in
 * case or padding, then a header split at the wrong delimiter. Both go through loosely_equal(),
 * and the first match decides the hint.
 */
#include "csv_input/header_hints.h"

#include <fmt/format.h>

#include "base/text.h"
#include "csv_input/column_renames.h"
#include "csv_input/lower_case.h"

namespace morv::csv_input {
namespace {

// The result is a view into `text`; blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether `name` is `missing` but for case and surrounding spaces (and, for a piece of a name
// split at the wrong delimiter, the quotes around it).
bool loosely_equal(std::string_view name, std::string_view missing, bool unquote) {
  name = trimmed(name);
  if (unquote && name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
      name.back() == name.front()) {
    // Trims again because padding may sit inside the quotes: `" SKU "` becomes SKU.
    name = trimmed(name.substr(1, name.size() - 2));
  }
  // Only the header's side is lowered, so `missing` must itself be in lower case to match.
  return lower_case(name) == missing;
}

}  // namespace

std::optional<std::string> missing_column_hint(const std::vector<std::string>& names,
                                               char delimiter, std::string_view missing) {
  for (const std::string& name : names) {
    if (!loosely_equal(name, missing, false)) continue;
    return fmt::format("The header has the column \"{}\"; add --column {} to use it as \"{}\".",
                       base::printable(name),
                       shell_word(base::printable(name) + "=" + std::string(missing)), missing);
  }
  // Any delimiter but "," makes "," the other candidate.
  const char other = delimiter == ',' ? ';' : ',';
  for (const std::string& name : names) {
    if (name.find(other) == std::string::npos) continue;
    std::string_view rest = name;
    for (;;) {
      const auto at = rest.find(other);
      // On the last piece `at` is npos and substr() takes all that is left, so it is compared too
      // before the loop ends.
      if (loosely_equal(rest.substr(0, at), missing, true)) {
        return fmt::format(
            "The header holds \"{}\" between its names; add --delimiter '{}' to split it there.",
            other, other);
      }
      // Must come before remove_prefix(): npos + 1 wraps to 0, and the loop would never advance.
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  return std::nullopt;
}

}  // namespace morv::csv_input
