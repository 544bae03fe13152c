#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv::base {

// The one of `names` that `typed` was most likely meant to be, compared after `ignored_prefix`
// characters are taken off the front of each (the dashes of an option): the nearest by edit
// distance (a swap of two neighbouring characters counts as one edit), when it is at most 1 for
// a word of up to four characters and at most 2 beyond, or else the only name that begins with
// what was typed. nullopt when none is close enough, or `typed` is empty.
std::optional<std::string> closest_name(std::string_view typed,
                                        const std::vector<std::string>& names,
                                        char ignored_prefix = '\0');

// The same for a column name, which a user often shortens ("Artikelnr" for "Artikelnummer"):
// failing closest_name(), the only name that `typed` (three characters or more) abbreviates, its
// characters in order from the first, ASCII case ignored.
std::optional<std::string> closest_column(std::string_view typed,
                                          const std::vector<std::string>& names);

}  // namespace morv::base
