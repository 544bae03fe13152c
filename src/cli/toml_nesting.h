#pragma once

#include <cstddef>
#include <string_view>

namespace morv::cli {

// How deep the tables and arrays of a TOML text nest, and the line where the deepest one opens.
struct TomlNesting {
  std::size_t depth = 0;
  std::size_t line = 0;  // from 1; 0 when nothing nests
};

// The nesting a TOML text declares, worked out without building it: each segment of a table
// header ([a.b.c] is 3 deep, [[a.b]] 3), each dotted key's table (a.b.c = 1 under [t] is 3) and
// each inline table or array a value opens (x = {y = [1]} is 2) is one level; strings and
// comments are skipped. The TOML library recurses over what it builds, so a file nested
// thousands deep is refused with this before it is parsed. Text that is not TOML is counted the
// same way, which is never less than the library would nest before it refuses it.
TomlNesting toml_nesting(std::string_view text);

}  // namespace morv::cli
