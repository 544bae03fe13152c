#include "base/display_width.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

namespace morv::base {
namespace {

bool utf8_locale_available() {
  locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;
  ::freelocale(locale);
  return true;
}

// Columns as a terminal shows them, whatever the process's own locale ("C" here, where
// nothing past ASCII is printable), which is left as it was.
TEST(DisplayWidth, WideCharactersTwoColumnsMarksNone) {
  if (!utf8_locale_available()) GTEST_SKIP() << "no C.UTF-8 locale on this system";
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  struct Case {
    const char* what;
    std::string text;
    std::size_t width;
  } cases[] = {
      {"ASCII", "Posting 5 products", 18},
      {"Latin", "Caf\xc3\xa9", 4},
      {"CJK", "\xe5\x95\x86\xe5\x93\x81", 4},
      {"combining mark", "e\xcc\x81", 1},
      {"emoji", "\xf0\x9f\x93\xa6", 2},
      {"control character and a byte that is not UTF-8", "\x07\xff", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(display_width(c.text), c.width);
  }
  EXPECT_EQ(MB_CUR_MAX, 1u) << "the thread's own locale is back";
}

TEST(DisplayWidth, PrefixLeavesOutAWideCharacterThatWouldCrossTheRoom) {
  if (!utf8_locale_available()) GTEST_SKIP() << "no C.UTF-8 locale on this system";
  const std::string text =
      "a\xe5\x95\x86"
      "e\xcc\x81"
      "b";  // a, a wide character, e with a combining mark, b
  struct Case {
    std::size_t room;
    std::string prefix;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xe5\x95\x86"},
      {4,
       "a\xe5\x95\x86"
       "e\xcc\x81"},
      {5, text},
      {50, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    EXPECT_EQ(display_prefix(text, c.room), c.prefix);
  }
}

}  // namespace
}  // namespace morv::base
