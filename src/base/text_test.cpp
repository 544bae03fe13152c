/*
 * Checks that printable() escapes what a terminal would act on and keeps other text, then
 * spot-checks the two ASCII helpers.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace morv::base {
namespace {

TEST(Text, PrintableEscapesWhatCouldDriveATerminal) {
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain", "plain text, caf\xc3\xa9 \xe2\x82\xac", "plain text, caf\xc3\xa9 \xe2\x82\xac"},
      {"escape sequence", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"line break and bell", "a\nb\x07", "a\\x0ab\\x07"},
      {"DEL", "x\x7fy", "x\\x7fy"},
      {"C1 control",
       "a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b31m"},
      {"not UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.text), c.shown);
  }
  EXPECT_TRUE(has_control_character("abc\n"));
  // The length 3 is passed because a string built from the literal alone would end at its NUL and
  // hold only "a".
  EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
  EXPECT_FALSE(has_control_character("caf\xc3\xa9"));
  EXPECT_EQ(ascii_lower("HTTPS-Ä"), "https-Ä");
}

}  // namespace
}  // namespace morv::base
