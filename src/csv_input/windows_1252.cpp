/*
 * Converts between single bytes and UTF-8 through one list of 32 characters for 0x80-0x9F; other
 * bytes are their own code points. The way forward uses a 256-entry table built from that list,
 * the way back searches the list itself, so a change to the list reaches both. The list must hold
 * no character twice, or two bytes would come back as one.
 */
#include "csv_input/windows_1252.h"

#include <array>

#include "base/utf8.h"

namespace morv::csv_input {
namespace {

// The characters of the bytes 0x80-0x9F; the undefined ones are their own code points.
constexpr char32_t HIGH_CONTROLS[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char32_t character_of(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? HIGH_CONTROLS[byte - 0x80] : byte;
}

// Each byte's UTF-8, worked out once: the conversion is a table look-up per byte.
struct Encoded {
  unsigned char size;
  char bytes[MAX_UTF8_PER_LATIN1_BYTE];
};

std::array<Encoded, 256> make_table() {
  std::array<Encoded, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    std::string utf8;
    base::append_utf8(character_of(static_cast<unsigned char>(byte)), utf8);
    Encoded& entry = table[static_cast<std::size_t>(byte)];
    entry.size = static_cast<unsigned char>(utf8.size());
    // Stays within `bytes` because the listed characters all lie below U+10000 and so take at most
    // three bytes.
    for (std::size_t k = 0; k < utf8.size(); ++k) entry.bytes[k] = utf8[k];
  }
  return table;
}

const std::array<Encoded, 256>& table() {
  // Built on the first call; C++ makes this initialisation happen once even when threads arrive
  // together.
  static const std::array<Encoded, 256> TABLE = make_table();
  return TABLE;
}

// The byte windows-1252 reads as `c`; -1 for none.
int byte_of(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c < 0x100)) return static_cast<int>(c);
  for (int k = 0; k < 32; ++k) {
    // The undefined bytes are found here too: U+0081 gives 0x81, while U+0080 is not in the list
    // and gives -1.
    if (HIGH_CONTROLS[k] == c) return 0x80 + k;
  }
  return -1;
}

}  // namespace

std::size_t latin1_to_utf8(const char* bytes, std::size_t size, char* out) {
  const std::array<Encoded, 256>& encoded = table();
  char* o = out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    const Encoded& entry = encoded[c];
    for (unsigned k = 0; k < entry.size; ++k) *o++ = entry.bytes[k];
  }
  return static_cast<std::size_t>(o - out);
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const base::Utf8Step& step : base::Utf8Walk(utf8)) {
    const int byte = step.is_utf8() ? byte_of(step.value) : -1;
    out += byte < 0 ? '?' : static_cast<char>(byte);
  }
  return out;
}

std::optional<std::string> earlier_latin1_reading(std::string_view utf8) {
  std::optional<std::string> earlier;
  std::size_t copied = 0;  // bytes of `utf8` before this step, already in *earlier
  std::size_t at = 0;
  for (const base::Utf8Step& step : base::Utf8Walk(utf8)) {
    // Below U+0100 the two readings agree, so only listed characters from there up are rewritten.
    const int byte = step.is_utf8() && step.value >= 0x100 ? byte_of(step.value) : -1;
    if (byte >= 0) {
      if (!earlier) earlier.emplace();
      // Copies the unchanged stretch since the last replacement. For "€5" it is empty, U+0080 is
      // appended, `copied` becomes 3, and the "5" follows after the loop.
      earlier->append(utf8.substr(copied, at - copied));
      base::append_utf8(static_cast<char32_t>(byte), *earlier);
      copied = at + step.bytes.size();
    }
    at += step.bytes.size();
  }
  if (earlier) earlier->append(utf8.substr(copied));
  return earlier;
}

}  // namespace morv::csv_input
