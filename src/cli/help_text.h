#pragma once

#include <cstddef>
#include <string>

namespace morv::cli {

// The columns --help is laid out for: the terminal's (`terminal_columns`; the console says 80
// when standard output is no terminal, and 0 here means the same) held within 60 to 100.
std::size_t help_width(int terminal_columns);

// What --help says above the options: the program, what it does, the default server.
std::string help_description();

// What --help says below the options, laid out for `width` columns: each example command, and
// the note below it, indented; a command too long for a line continued on the next (" \" at the
// end, as a shell reads it); the paragraphs on profiles, the environment, company networks and
// the exit status wrapped at blanks.
std::string help_footer(std::size_t width);

}  // namespace morv::cli
