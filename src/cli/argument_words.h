#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace morv::cli {

// Checks on the words of the command line that CLI11 alone would take wrongly.

// CLI11 takes whatever follows a value option as its value, so "--user --verbose" would log in
// as "--verbose". The usage error's message for the first option of `app` that takes a value
// given separately as a word beginning with "-" ("--user=VALUE" carries one); nullopt if none.
std::optional<std::string> value_that_looks_like_an_option(const CLI::App& app, int argc,
                                                           char** argv);

// The message for the first word of argv that looks like an option `app` does not know, with a
// guess at the one meant; nullopt when there is none (the extra word is another argument).
std::optional<std::string> unknown_option(const CLI::App& app, int argc, char** argv);

}  // namespace morv::cli
