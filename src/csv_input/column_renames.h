#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morv::csv_input {

// One input column read under another name (--column FROM=TO): a header name equal to `from`
// (compared exactly) is replaced by `to` before the header is checked and mapped. A rename of
// the command line needs its column in the header; a profile's (`where_present`), which serves
// every file of that service, applies where the header has the column and is skipped elsewhere.
struct ColumnRename {
  std::string from;
  std::string to;
  bool where_present = false;
  bool operator==(const ColumnRename& other) const {
    return from == other.from && to == other.to && where_present == other.where_present;
  }
};
using ColumnRenames = std::vector<ColumnRename>;

// `names` with every rename applied at once (so two renames may swap two names); a name that no
// rename names is kept. When several renames name one `from`, the last wins.
std::vector<std::string> renamed(const std::vector<std::string>& names,
                                 const ColumnRenames& renames);

// The `from` names that no header name equals, in the order given, each once: of the renames
// that need their column (`where_present` false), or with `where_present` of the others.
std::vector<std::string> absent_sources(const std::vector<std::string>& names,
                                        const ColumnRenames& renames, bool where_present = false);

// "FROM=TO" as one word a POSIX shell reads back unchanged: single-quoted when it holds
// anything but letters, digits and "_.,:/@%+=-".
std::string shell_word(std::string_view text);

}  // namespace morv::csv_input
