#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morv::csv_input {

// One input column read under another name (--column FROM=TO): a header name equal to `from`
// (compared exactly) is replaced by `to` before the header is checked and mapped.
struct ColumnRename {
  std::string from;
  std::string to;
  bool operator==(const ColumnRename& other) const { return from == other.from && to == other.to; }
};
using ColumnRenames = std::vector<ColumnRename>;

// `names` with every rename applied at once (so two renames may swap two names); a name that no
// rename names is kept. When several renames name one `from`, the last wins.
std::vector<std::string> renamed(const std::vector<std::string>& names,
                                 const ColumnRenames& renames);

// The `from` names that no header name equals, in the order given, each once.
std::vector<std::string> absent_sources(const std::vector<std::string>& names,
                                        const ColumnRenames& renames);

// "FROM=TO" as one word a POSIX shell reads back unchanged: single-quoted when it holds
// anything but letters, digits and "_.,:/@%+=-".
std::string shell_word(std::string_view text);

}  // namespace morv::csv_input
