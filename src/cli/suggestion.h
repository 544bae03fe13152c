#pragma once

#include <CLI/CLI.hpp>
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

// The message for the first word of argv that looks like an option `app` does not know, with
// closest_option's guess at the one meant; nullopt when there is none (the extra word is
// another argument).
std::optional<std::string> unknown_option(const CLI::App& app, int argc, char** argv);

}  // namespace morv::cli
