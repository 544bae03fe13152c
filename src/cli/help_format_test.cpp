#include "cli/help_format.h"

#include <gtest/gtest.h>

namespace morv::cli {
namespace {

TEST(WrapWords, BreaksAtBlanksWithinTheWidth) {
  struct Case {
    const char* text;
    // The first case uses 56, the width left for descriptions (80 - 24): its first line has 52
    // columns, and "authenticate." would bring it to 66.
    std::size_t width;
    std::vector<std::string> lines;
  } cases[] = {
      {"Alternative to user/pass, you can use a UAT token to authenticate.",
       56,
       {"Alternative to user/pass, you can use a UAT token to", "authenticate."}},
      {"fits exactly", 12, {"fits exactly"}},
      {"one two", 6, {"one", "two"}},
      {"averyverylongword x", 5, {"averyverylongword", "x"}},  // alone on its line, not cut
      {"first\nsecond line", 80, {"first", "second line"}},
      {"", 10, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap_words(c.text, c.width), c.lines);
  }
}

// The value word comes from option_text, else from the parser's type without its noise.
TEST(HelpFormatter, NamesValuesWithoutTypeNoise) {
  CLI::App app("test", "t");
  std::string text, choice;
  std::size_t number = 1;
  bool flag = false;
  CLI::Option* plain = app.add_option("--plain", text, "d");
  CLI::Option* chosen = app.add_option("--mode", choice, "d")->check(CLI::IsMember({"a", "b"}));
  CLI::Option* counted = app.add_option("-n,--number", number, "d")->check(CLI::Range(1, 9));
  CLI::Option* named = app.add_option("--file", text, "d")->option_text("FILE");
  CLI::Option* flagged = app.add_flag("-f,--flag", flag, "d");
  HelpFormatter formatter;
  EXPECT_EQ(formatter.make_option_opts(plain), " VALUE");
  EXPECT_EQ(formatter.make_option_opts(chosen), " a|b");
  EXPECT_EQ(formatter.make_option_opts(counted), " N");
  EXPECT_EQ(formatter.make_option_opts(named), " FILE");
  EXPECT_EQ(formatter.make_option_opts(flagged), "");
  EXPECT_EQ(formatter.make_option_name(counted, false), "-n, --number");
  // Beside the option when it fits, below it otherwise; never a blank at a line's end.
  CLI::Option* long_one =
      app.add_option("--a-rather-long-option", text, "Below, since the option fills the column")
          ->option_text("continue|restart");
  EXPECT_EQ(formatter.make_option(counted, false), "  -n, --number N        d\n");
  EXPECT_EQ(formatter.make_option(long_one, false),
            "  --a-rather-long-option continue|restart\n"
            "                        Below, since the option fills the column\n");
  // A narrower terminal wraps the descriptions in a narrower column.
  HelpFormatter narrow(60);
  EXPECT_EQ(narrow.make_option(long_one, false),
            "  --a-rather-long-option continue|restart\n"
            "                        Below, since the option fills the\n"
            "                        column\n");
}

}  // namespace
}  // namespace morv::cli
