/*
 * Lower-cases pure ASCII text byte by byte and hands anything else to ICU, which converts through
 * UTF-16 and back.
 */
#include "csv_input/lower_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace morv::csv_input {

std::string lower_case(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Within ASCII the full mapping only takes A-Z to a-z.
  if (ascii) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace morv::csv_input
