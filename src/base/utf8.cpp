#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace morv::base {
namespace {

// The step at `s` (size >= 1). Written out by hand rather than through a library: the record
// reader checks every byte of the input with it, and this is the one place text is decoded.
inline Utf8Step decode(const unsigned char* s, std::size_t size) {
  const auto* chars = reinterpret_cast<const char*>(s);
  const unsigned char c = s[0];
  if (c < 0x80) return {{chars, 1}, c, Utf8Step::Kind::code_point};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {{chars, 1}, c, Utf8Step::Kind::not_utf8};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= size) return {{chars, 1}, c, Utf8Step::Kind::cut_off};
    const unsigned char t = s[k];
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) {
      return {{chars, 1}, c, Utf8Step::Kind::not_utf8};
    }
    value = (value << 6) | (t & 0x3F);
  }
  return {{chars, need + 1}, value, Utf8Step::Kind::code_point};
}

}  // namespace

Utf8Step utf8_step(std::string_view text) {
  return decode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for ([[maybe_unused]] const Utf8Step& step : Utf8Walk(text)) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t bytes = 0;
  for (const Utf8Step& step : Utf8Walk(text)) {
    if (count-- == 0) break;
    bytes += step.bytes.size();
  }
  return text.substr(0, bytes);
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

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
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = decode(s + i, size - i);
    if (!step.is_utf8()) {
      invalid = step.kind == Utf8Step::Kind::not_utf8;  // a cut-off one is not (yet) an error
      return i;
    }
    i += step.bytes.size();
  }
  return size;
}

bool is_valid_utf8(std::string_view bytes) {
  bool invalid = false;
  return utf8_valid_prefix(bytes.data(), bytes.size(), invalid) == bytes.size();
}

}  // namespace morv::base
