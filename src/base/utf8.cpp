#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace morv::base {

std::size_t utf8_valid_prefix(const char* bytes, std::size_t size, bool& invalid) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  invalid = false;
  while (i < size) {
    // Plain ASCII runs dominate product files: test 8 bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      invalid = true;
      return i;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= size) return i;  // cut off by the end: not (yet) an error
      unsigned char t = s[i + k];
      unsigned char t_lo = k == 1 ? lo : 0x80, t_hi = k == 1 ? hi : 0xBF;
      if (t < t_lo || t > t_hi) {
        invalid = true;
        return i;
      }
    }
    i += need + 1;
  }
  return size;
}

bool is_valid_utf8(std::string_view bytes) {
  bool invalid = false;
  return utf8_valid_prefix(bytes.data(), bytes.size(), invalid) == bytes.size();
}

}  // namespace morv::base
