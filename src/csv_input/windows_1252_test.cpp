#include "csv_input/windows_1252.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/utf8.h"

namespace morv::csv_input {
namespace {

std::string decoded(const std::string& bytes) {
  std::string out(bytes.size() * MAX_UTF8_PER_LATIN1_BYTE, '\0');
  out.resize(latin1_to_utf8(bytes.data(), bytes.size(), out.data()));
  return out;
}

// The bytes 0x80-0x9F as windows-1252 reads them, the five it leaves undefined as U+0081 ...;
// every other byte as ISO-8859-1 has it.
TEST(Windows1252, HighControlBytesAreTheCharactersWindowsMeans) {
  const std::u32string expected =
      U"\u20AC\u0081\u201A\u0192\u201E\u2026\u2020\u2021\u02C6\u2030\u0160\u2039\u0152\u008D"
      U"\u017D\u008F\u0090\u2018\u2019\u201C\u201D\u2022\u2013\u2014\u02DC\u2122\u0161\u203A"
      U"\u0153\u009D\u017E\u0178";
  std::string bytes;
  for (int byte = 0x80; byte < 0xA0; ++byte) bytes += static_cast<char>(byte);
  std::string utf8;
  for (char32_t c : expected) base::append_utf8(c, utf8);
  EXPECT_EQ(decoded(bytes), utf8);
  EXPECT_EQ(decoded("A\xE4\xDF\xFF\xA0"), "A\xC3\xA4\xC3\x9F\xC3\xBF\xC2\xA0");
  EXPECT_EQ(decoded("\x80 \x84\x93\x94\x96\x85"),
            "\xE2\x82\xAC \xE2\x80\x9E\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x93\xE2\x80\xA6");
}

// Back through the same mapping: every byte comes back as it was.
TEST(Windows1252, EveryByteComesBack) {
  std::string bytes;
  for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  EXPECT_EQ(utf8_to_latin1(decoded(bytes)), bytes);
  EXPECT_EQ(utf8_to_latin1("\xE4\xB8\x80"), "?") << "a character no byte gives";
}

// A SKU as the earlier reading wrote it into a log: the characters the two readings tell apart
// as U+0080 ...; a SKU without them is the same in both.
TEST(Windows1252, EarlierReadingOfASku) {
  struct Case {
    std::string sku;
    std::optional<std::string> earlier;
  } cases[] = {
      {"A1", std::nullopt},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       std::nullopt},
      {"\xC2\x81X", std::nullopt},  // U+0081: undefined in windows-1252, the same in both
      {"\xE2\x82\xAC"
       "5",
       "\xC2\x80"
       "5"},
      {"a\xE2\x80\x9E"
       "b\xE2\x80\x9C"
       "c\xC5\xB8",
       "a\xC2\x84"
       "b\xC2\x93"
       "c\xC2\x9F"},
      {"\xE4\xB8\x80\xE2\x80\x93", "\xE4\xB8\x80\xC2\x96"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sku);
    EXPECT_EQ(earlier_latin1_reading(c.sku), c.earlier);
  }
}

}  // namespace
}  // namespace morv::csv_input
