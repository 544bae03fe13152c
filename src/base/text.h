#pragma once

#include <string>
#include <string_view>

namespace morv::base {

// ASCII letters lower-cased, every other byte kept: for protocol tokens (schemes, header
// names, answers such as "r" and "d"), where Unicode case rules must not apply.
std::string ascii_lower(std::string_view text);

// Whether `text` holds a C0 control character (U+0000-U+001F) or DEL.
bool has_control_character(std::string_view text);

// `text` made safe for a terminal: C0 and C1 control characters, DEL and bytes that are not
// UTF-8 are written as \xHH, so text from outside (a service's answer, a file name) cannot move
// the cursor, change colours or retitle the window. Everything else is kept.
std::string printable(std::string_view text);

}  // namespace morv::base
