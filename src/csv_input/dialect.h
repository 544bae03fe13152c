#pragma once

#include <optional>
#include <string_view>

namespace morv::csv_input {

// How a file's records are written: the field delimiter ("," or ";"), the quote character ('"'
// or '\''), and whether spaces right after a delimiter are dropped.
struct Dialect {
  char delimiter = ',';
  char quote = '"';
  bool skip_initial_space = false;
};

// Guesses the dialect from the header line alone (without its line break; a byte-order mark
// already dropped). A field quoted next to a delimiter votes for that delimiter and quote
// character; without such votes "," wins over ";", and the quote is '"'. Spaces are skipped
// when every delimiter of the line is followed by one. nullopt when neither "," nor ";" occurs.
// A `delimiter` given (--delimiter) is the only candidate and is taken even when the line lacks
// it; the quote and the spacing are still found from the line.
std::optional<Dialect> detect_dialect(std::string_view header_line,
                                      std::optional<char> delimiter = std::nullopt);

}  // namespace morv::csv_input
