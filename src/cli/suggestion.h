#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv::cli {

// The option name ("--check") that an unknown one ("--chekc", "-check", "--chec") was most
// likely meant to be: the nearest of `names` by edit distance (a swap of two neighbouring
// characters counts as one edit; the dashes are not compared), when it is at most 1 for a name
// of up to four characters and at most 2 beyond, or else the only name that begins with what
// was typed. nullopt when none is close enough.
std::optional<std::string> closest_option(std::string_view typed,
                                          const std::vector<std::string>& names);

}  // namespace morv::cli
