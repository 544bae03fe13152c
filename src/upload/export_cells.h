#pragma once

#include <string>
#include <string_view>

namespace morv::upload {

// Appends `text` to `out` as one CSV field (RFC 4180): quoted, with each quote doubled, when it
// holds the delimiter, a quote, CR or LF, or begins or ends with a space or a tab (which a
// reader may take for padding); else as it is.
void append_csv_field(std::string& out, std::string_view text, char delimiter);

// A header name as append_csv_field writes a field, also quoted when it holds "," or ";" (the
// delimiter the import did not choose) or "'": the import guesses the delimiter and the quote
// character from the header line, and a quoted name votes for this file's.
void append_header_field(std::string& out, std::string_view name, char delimiter);

// A double's JSON text as nlohmann's dump() writes it ("null" for one that is not finite).
std::string fraction_text(double value);

// A JSON number's text written without an exponent ("1e+20" as "100000000000000000000",
// "1.5e-07" as "0.00000015"), the same value in the form the import's and an update's decimals
// read; a text without an exponent is returned as it is.
std::string plain_number(std::string json_text);

// Whether a spreadsheet would take the cell for a formula and run it: it begins with "=", "+",
// "-" or "@" and is not a plain number ("-5" and "+3.5" are read as numbers).
bool looks_like_formula(std::string_view cell);

}  // namespace morv::upload
