#include "base/text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace morv::base {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool has_control_character(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char byte) { out += fmt::format("\\x{:02x}", byte); };
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of well-formed UTF-8, its control characters escaped; then one byte that is not.
    bool invalid = false;
    const std::size_t end = i + utf8_valid_prefix(text.data() + i, text.size() - i, invalid);
    for (; i < end; ++i) {
      auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x20 || byte == 0x7F) {
        escape(byte);
      } else if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // C1 controls (U+0080-U+009F) are two bytes, C2 80 to C2 9F.
        escape(byte);
        escape(static_cast<unsigned char>(text[++i]));
      } else {
        out += static_cast<char>(byte);
      }
    }
    if (i < text.size()) escape(static_cast<unsigned char>(text[i++]));
  }
  return out;
}

}  // namespace morv::base
