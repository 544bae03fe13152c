/*
 * Renames are applied through a lookup by source name, and missing sources are found by linear
 * search; absent_sources needs the names as they stood before renamed() replaced them.
 */
#include "csv_input/column_renames.h"

#include <algorithm>
#include <unordered_map>

namespace morv::csv_input {

std::vector<std::string> renamed(const std::vector<std::string>& names,
                                 const ColumnRenames& renames) {
  // The views point into `renames`, which outlives this map.
  std::unordered_map<std::string_view, std::string_view> to_of;
  for (const ColumnRename& rename : renames) to_of[rename.from] = rename.to;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    // Each name is looked up once, so a result is never renamed again: a=b with b=a turns {a, b}
    // into {b, a}.
    auto found = to_of.find(name);
    out.push_back(found == to_of.end() ? name : std::string(found->second));
  }
  return out;
}

std::vector<std::string> absent_sources(const std::vector<std::string>& names,
                                        const ColumnRenames& renames, bool where_present) {
  std::vector<std::string> absent;
  for (const ColumnRename& rename : renames) {
    if (rename.where_present != where_present) continue;
    if (std::find(names.begin(), names.end(), rename.from) != names.end()) continue;
    if (std::find(absent.begin(), absent.end(), rename.from) != absent.end()) continue;
    absent.push_back(rename.from);
  }
  return absent;
}

std::string shell_word(std::string_view text) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_.,:/@%+=-").find(c) != std::string_view::npos;
  };
  // Empty text must be quoted, as '', or the shell would see no word at all.
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting closes, adds \' and reopens:
      // it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace morv::csv_input
