#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morv::csv_input {

// The ISO-8859-1 fallback (--latin1, the encoding question) reads bytes as windows-1252 does,
// which is what the encoding standard browsers follow makes of the label "ISO-8859-1": the
// bytes 0x80-0x9F are the characters a spreadsheet's Windows export means by them (€ „ “ ” – …),
// and the five that windows-1252 leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) stay U+0081 ...
// as ISO-8859-1 has them. Every byte has its own character, so text made from bytes goes back
// to exactly those bytes.
//
// Written here rather than through ICU's converter: it runs on every block of the input, and the
// way back must give the original bytes, the five undefined ones included, whatever the ICU
// build's table says of them.

// The most UTF-8 bytes one input byte becomes (€ is three).
inline constexpr std::size_t MAX_UTF8_PER_LATIN1_BYTE = 3;

// Appends `size` bytes as UTF-8 to `out` (at most MAX_UTF8_PER_LATIN1_BYTE a byte); returns the
// number of bytes written.
std::size_t latin1_to_utf8(const char* bytes, std::size_t size, char* out);

// The inverse for text made by latin1_to_utf8: every character as its one byte. A character
// that no byte gives (text from elsewhere) becomes "?".
std::string utf8_to_latin1(std::string_view utf8);

// `utf8` as the earlier reading of the fallback made it, bytes 0x80-0x9F as U+0080-U+009F: a
// resume log written then holds a SKU so. nullopt when the text holds none of the characters
// the two readings tell apart, so the text is the same in both.
std::optional<std::string> earlier_latin1_reading(std::string_view utf8);

}  // namespace morv::csv_input
