#pragma once

#include <cstddef>
#include <string_view>

namespace morv::base {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest well-formed prefix of `bytes`. When it stops short, `invalid` tells
// whether it met a bad sequence (true) or only a sequence cut off by the end of `bytes` (false).
std::size_t utf8_valid_prefix(const char* bytes, std::size_t size, bool& invalid);

}  // namespace morv::base
