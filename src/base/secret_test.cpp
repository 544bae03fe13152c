#include "base/secret.h"

#include <gtest/gtest.h>

namespace morv::base {
namespace {

TEST(Secret, HintShowsAtMostHalfAndTenCharacters) {
  struct Case {
    const char* value;
    const char* hint;
  } cases[] = {
      {"demo-token-0123456789", "demo-token..."},
      {"abcdefghijKLMNOP", "abcdefgh..."},
      {"0123456789", "01234..."},
      {"abc", "a..."},
      {"x", "..."},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9..."},  // characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Secret(c.value).hint(), c.hint);
  }
}

TEST(Secret, MasksEverySpellingAServiceMightEchoBack) {
  struct Case {
    const char* what;
    std::string secret;
    std::string text;
    std::string masked;
  } cases[] = {
      {"raw", "hunter22", R"({"password":"hunter22"})", R"({"password":"***"})"},
      {"twice", "hunter22", "hunter22 hunter22", "*** ***"},
      {"JSON-escaped quote and backslash", R"(pa"ss\word)", R"({"p":"pa\"ss\\word"})",
       R"({"p":"***"})"},
      {"escaped slash and line break", "a/b\nc-d", R"(x a\/b\nc-d x)", "x *** x"},
      {"\\u escapes in either case",
       "gr\xc3\xb6\xc3\x9f"
       "e1",
       R"(gr\u00F6\u00dfe1)", "***"},
      {"a raw and an escaped character mixed",
       "gr\xc3\xb6\xc3\x9f"
       "e1",
       "gr\xc3\xb6\\u00dfe1", "***"},
      {"surrogate pair", "key\xf0\x9f\x98\x80z", R"(key\ud83d\ude00z)", "***"},
      {"percent-encoded", "p@ss w/rd", "q=p%40ss+w%2Frd&x", "q=***&x"},
      {"percent-encoded lower case", "p@ss w/rd", "p%40ss%20w%2frd", "***"},
      {"not there", "hunter22", "hunter2 hunter", "hunter2 hunter"},
      {"too short to mask", "abc", "abcabc", "abcabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    Secret(c.secret).mask(text);
    EXPECT_EQ(text, c.masked);
  }
  EXPECT_FALSE(Secret("abc").maskable());
  EXPECT_TRUE(Secret("abcd").maskable());
}

TEST(Secret, ListMasksTheLongestFirstAndKnowsWhenItCannot) {
  SecretList secrets;
  secrets.add("token-1234");
  secrets.add("token-1234-long");
  secrets.add("");
  std::string text = "token-1234-long and token-1234";
  secrets.mask(text);
  EXPECT_EQ(text, "*** and ***");
  EXPECT_TRUE(secrets.all_maskable());
  secrets.add("pw");
  EXPECT_FALSE(secrets.all_maskable());
  EXPECT_EQ(secrets.longest(), 15u);
}

}  // namespace
}  // namespace morv::base
