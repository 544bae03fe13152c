/*
 * Appends a JSON document to a string in compact form by walking it recursively. append_json()
 * writes the brackets, commas and colons itself and sends member names and string values through
 * append_text(), which copies stretches of valid text in one go. Numbers, booleans and strings
 * with invalid UTF-8 go to the library's serializer. Output is only added to `out`, so one buffer
 * can collect several pieces.
 */
#include "upload/json_body.h"

#include <string_view>

namespace morv::upload {
namespace {

// The length of the well-formed UTF-8 sequence (no overlong forms, surrogates or code points
// past U+10FFFF) that starts with the non-ASCII byte at `i`; 0 when there is none.
std::size_t utf8_length(const unsigned char* p, std::size_t n, std::size_t i) {
  unsigned char c = p[i];
  std::size_t more = 0;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms. The tighter `low` and
  // `high` for E0, ED, F0 and F4 apply to the second byte alone; later ones take the full 80 to
  // BF.
  if (c >= 0xC2 && c <= 0xDF) {
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    more = 2;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    more = 3;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Checked before the bytes are read: C3 as the last byte has n - i = 1 and more = 1, so 0 is
  // returned. C3 A9 passes and gives 2.
  if (n - i <= more || p[i + 1] < low || p[i + 1] > high) return 0;
  for (std::size_t k = 2; k <= more; ++k) {
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  }
  return more + 1;
}

// Valid UTF-8 is copied in runs, with the serializer's escapes; text with invalid UTF-8 is left
// to the serializer, which replaces what is wrong.
void append_text(const std::string& text, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t mark = out.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
    } else if (c >= 0x80) {
      std::size_t length = utf8_length(p, n, i);
      if (length == 0) {
        // Drops the opening quote and whatever was copied so far, because the serializer writes
        // the whole string again with its own quotes.
        out.resize(mark);
        out += nlohmann::ordered_json(text).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
        return;
      }
      i += length;
    } else {
      // Copies the plain bytes waiting since the last escape; `run` then moves past the escaped
      // byte. For a"b this appends a, then \", and leaves b for the final append.
      out.append(text, run, i - run);
      char escape[6] = {'\\', 0, 0, 0, 0, 0};
      std::size_t size = 2;
      switch (c) {
        case '"':
          escape[1] = '"';
          break;
        case '\\':
          escape[1] = '\\';
          break;
        case '\b':
          escape[1] = 'b';
          break;
        case '\t':
          escape[1] = 't';
          break;
        case '\n':
          escape[1] = 'n';
          break;
        case '\f':
          escape[1] = 'f';
          break;
        case '\r':
          escape[1] = 'r';
          break;
        default:
          escape[1] = 'u';
          escape[2] = escape[3] = '0';
          escape[4] = HEX[c >> 4];
          escape[5] = HEX[c & 0xF];
          size = 6;
      }
      out.append(escape, size);
      run = ++i;
    }
  }
  out.append(text, run, std::string::npos);
  out += '"';
}

}  // namespace

void append_json(const nlohmann::ordered_json& document, std::string& out) {
  switch (document.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // Members are written in the order the document stores them, which for ordered_json is the
      // order of insertion.
      for (const auto& member : document.get_ref<const nlohmann::ordered_json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_text(member.first, out);
        out += ':';
        append_json(member.second, out);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : document.get_ref<const nlohmann::ordered_json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json(element, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_text(document.get_ref<const std::string&>(), out);
      return;
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    default:  // numbers, booleans, binary: as the serializer writes them
      out += document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace morv::upload
