#pragma once

#include <string_view>

#include "base/console.h"

namespace morv::upload {

// Asks `question` before writes a person is to agree to (an apply, deletions) and says whether
// the answer was y or yes (ASCII, any case). Any other answer, and the end of the input (no
// person to agree), is a no. A stop request ends the run as at any question.
bool confirmed(base::Console& console, std::string_view question, std::string_view hint = {});

}  // namespace morv::upload
