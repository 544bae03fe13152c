/*
 * Pins down the UTF-8 code with tables of byte strings: how a walk splits good and bad input into
 * steps, where a prefix is cut, that encoding and decoding are inverse, and where validation
 * stops. The walk's table is the base for the rest, since length and prefix count the same steps
 * and validation ends at the first step that is not UTF-8. SCOPED_TRACE names the failing case, as
 * the expectations themselves sit in shared loops.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace morv::base {
namespace {

using Kind = Utf8Step::Kind;

// Each step of a walk: its bytes, its value and whether it is UTF-8. A bad or cut-off sequence
// gives up its first byte alone; the bytes after it are walked again.
TEST(Utf8Walk, StepsThroughCodePointsAndLoneBytes) {
  struct Step {
    std::string bytes;
    char32_t value;
    // Compared as well as is_utf8(), which is false for both not_utf8 and cut_off and so cannot
    // tell them apart.
    Kind kind;
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<Step> steps;
  } cases[] = {
      {"empty", "", {}},
      {"one to four bytes",
       "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       {{"a", 'a', Kind::code_point},
        {"\xc3\xa9", 0xE9, Kind::code_point},
        {"\xe2\x82\xac", 0x20AC, Kind::code_point},
        {"\xf0\x9f\x98\x80", 0x1F600, Kind::code_point}}},
      {"stray continuation byte",
       "\x80z",
       {{"\x80", 0x80, Kind::not_utf8}, {"z", 'z', Kind::code_point}}},
      {"bad second byte: the next character is kept",
       "\xc3z",
       {{"\xc3", 0xC3, Kind::not_utf8}, {"z", 'z', Kind::code_point}}},
      {"overlong",
       "\xc0\xaf\xe0\x80\xaf",
       {{"\xc0", 0xC0, Kind::not_utf8},
        {"\xaf", 0xAF, Kind::not_utf8},
        {"\xe0", 0xE0, Kind::not_utf8},
        {"\x80", 0x80, Kind::not_utf8},
        {"\xaf", 0xAF, Kind::not_utf8}}},
      {"surrogate",
       "\xed\xa0\x80",
       {{"\xed", 0xED, Kind::not_utf8},
        {"\xa0", 0xA0, Kind::not_utf8},
        {"\x80", 0x80, Kind::not_utf8}}},
      {"past U+10FFFF",
       "\xf4\x90\x80\x80",
       {{"\xf4", 0xF4, Kind::not_utf8},
        {"\x90", 0x90, Kind::not_utf8},
        {"\x80", 0x80, Kind::not_utf8},
        {"\x80", 0x80, Kind::not_utf8}}},
      {"cut off by the end",
       "a\xe2\x82",
       {{"a", 'a', Kind::code_point},
        {"\xe2", 0xE2, Kind::cut_off},
        {"\x82", 0x82, Kind::not_utf8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Step> seen;
    for (const Utf8Step& step : Utf8Walk(c.text)) {
      // The step's bytes are a view into c.text, so they are copied into a string of their own
      // here.
      seen.push_back({std::string(step.bytes), step.value, step.kind});
      EXPECT_EQ(step.is_utf8(), step.kind == Kind::code_point);
    }
    // An ASSERT, not an EXPECT: the loop below indexes c.steps by the size of `seen`, and a longer
    // `seen` would read past its end.
    ASSERT_EQ(seen.size(), c.steps.size());
    for (std::size_t k = 0; k < seen.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(seen[k].bytes, c.steps[k].bytes);
      EXPECT_EQ(seen[k].value, c.steps[k].value);
      EXPECT_EQ(seen[k].kind, c.steps[k].kind);
    }
    // The length counts bad bytes too: the cut-off case has one code point but a length of 3.
    EXPECT_EQ(utf8_length(c.text), c.steps.size());
  }
}

// Counting and cutting by code points: what a message shortened to N characters needs.
TEST(Utf8Walk, PrefixNeverCutsACodePoint) {
  // Steps of 1, 2, 3, 1 and 1 bytes, 8 in all; a count of 4 therefore cuts after 7 bytes.
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xff!";
  struct Case {
    std::size_t count;
    std::string prefix;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {2, "a\xc3\xa9"},
      {3, "a\xc3\xa9\xe2\x82\xac"},
      {4, "a\xc3\xa9\xe2\x82\xac\xff"},
      {5, text},
      {99, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(utf8_prefix(text, c.count), c.prefix);
  }
  EXPECT_EQ(utf8_length(text), 5u);
}

TEST(Utf8Walk, AppendEncodesWhatTheWalkDecodes) {
  // The values on both sides of each change in encoded length: U+007F takes one byte and U+0080
  // two, U+07FF two and U+0800 three, U+FFFF three and U+10000 four.
  for (char32_t value :
       {U'\0', U'a', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xffff', U'\x10000', U'\x10ffff'}) {
    SCOPED_TRACE(static_cast<unsigned long>(value));
    std::string bytes;
    append_utf8(value, bytes);
    const Utf8Step step = utf8_step(bytes);
    EXPECT_TRUE(step.is_utf8());
    EXPECT_EQ(step.value, value);
    // utf8_step ignores what follows the first code point, so only the equal sizes show that
    // nothing extra was appended.
    EXPECT_EQ(step.bytes.size(), bytes.size());
  }
}

// The validity check tells a bad sequence from one the end of the bytes cut off.
TEST(Utf8Walk, ValidPrefixStopsAtTheFirstStepThatIsNotUtf8) {
  // Ten digits put the interesting bytes behind the first eight, which utf8_valid_prefix skips as
  // one word.
  struct Case {
    std::string bytes;
    std::size_t prefix;
    bool invalid;
  } cases[] = {
      {"plain ASCII over eight bytes", 28, false},
      {"0123456789\xc3\xa9", 12, false},
      {"0123456789\xc3", 10, false},
      {"0123456789\xc3(", 10, true},
      {"0123456789\xed\xa0\x80", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Starts as the opposite of what is expected, so a call that left it unwritten would fail.
    bool invalid = !c.invalid;
    EXPECT_EQ(utf8_valid_prefix(c.bytes.data(), c.bytes.size(), invalid), c.prefix);
    EXPECT_EQ(invalid, c.invalid);
  }
}

}  // namespace
}  // namespace morv::base
