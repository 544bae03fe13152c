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
  const auto plain = [](char byte) {
    return static_cast<unsigned char>(byte) >= 0x20 && static_cast<unsigned char>(byte) < 0x7F;
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    // Printable ASCII, nearly all a console line holds, goes across a run at a time.
    std::size_t run = 0;
    while (run < rest.size() && plain(rest[run])) ++run;
    out.append(rest.data(), run);
    rest.remove_prefix(run);
    if (rest.empty()) break;
    // C0 controls, DEL and C1 controls (U+0080-U+009F, two bytes each) are escaped byte by
    // byte, and so is a byte that is not UTF-8.
    const Utf8Step step = utf8_step(rest);
    const bool control = step.value < 0x20 || (step.value >= 0x7F && step.value < 0xA0);
    if (!step.is_utf8() || control) {
      escape(step.bytes);
    } else {
      out += step.bytes;
    }
    rest.remove_prefix(step.bytes.size());
  }
  return out;
}

}  // namespace morv::base
