#pragma once

#include <cstddef>
#include <string_view>

namespace morv::base {

// The terminal columns `text` (UTF-8) takes, as wcwidth() tells them in a UTF-8 locale of our
// own, whatever locale the process runs in: a wide character (CJK, most emoji) two columns, a
// combining mark or another zero-width character none, any other printable character one. A
// character wcwidth calls unprintable (a control character, an unassigned code point) and a
// byte that is not UTF-8 count one column, as most terminals show such a thing as one sign.
// Where the system has no UTF-8 locale, every code point counts one column.
std::size_t display_width(std::string_view text);

// The longest start of `text` that takes at most `room` columns, never cutting a code point (a
// wide character that would cross `room` is left out; the zero-width marks that follow a
// character that fits stay with it).
std::string_view display_prefix(std::string_view text, std::size_t room);

}  // namespace morv::base
