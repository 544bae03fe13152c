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
  auto escape = [&out](std::string_view bytes) {
    for (char byte : bytes) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(byte));
  };
  for (const Utf8Step& step : Utf8Walk(text)) {
    // C0 controls, DEL and C1 controls (U+0080-U+009F, two bytes each) are escaped byte by
    // byte, and so is a byte that is not UTF-8.
    const bool control = step.value < 0x20 || (step.value >= 0x7F && step.value < 0xA0);
    if (!step.is_utf8() || control) {
      escape(step.bytes);
    } else {
      out += step.bytes;
    }
  }
  return out;
}

}  // namespace morv::base
