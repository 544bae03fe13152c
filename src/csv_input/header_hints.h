#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morv::csv_input {

// The line that may follow "Mandatory field is missing in the CSV header: MISSING", naming the
// option that would let the file pass: a header name that differs from MISSING only in case or
// in surrounding spaces (--column NAME=MISSING), or a header whose names hold the other
// delimiter, split at which one of them would be MISSING (--delimiter). `names` are the header
// names as checked, `delimiter` the one they were split at. nullopt when neither applies.
std::optional<std::string> missing_column_hint(const std::vector<std::string>& names,
                                               char delimiter, std::string_view missing);

// The line after a refusal of the validation pass, pointing at --check.
inline constexpr std::string_view CHECK_HINT = "Run with --check to list every fault of the file.";

// The line after a line that is not UTF-8, pointing at --latin1.
inline constexpr std::string_view LATIN1_HINT =
    "If the file is ISO-8859-1 (Latin-1), run with --latin1 yes to read it so.";

}  // namespace morv::csv_input
