/*
 * Checks the width's bounds and the footer's layout. The footer is tested in two ways: every line
 * at three widths for length and trailing blanks, then a few whole passages for where the breaks
 * fall. Those passages quote the example table, so rewording these examples means changing them
 * here too.
 */
#include "cli/help_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace morv::cli {
namespace {

// getline drops the line breaks; empty lines between paragraphs are kept, but the final break adds
// none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// 0 stands for no terminal, 40 and 250 lie outside the bounds, and 60 and 100 are the bounds
// themselves.
TEST(HelpText, WidthFollowsTheTerminalWithinItsBounds) {
  struct Case {
    int columns;
    std::size_t width;
  } cases[] = {{0, 80}, {40, 60}, {60, 60}, {72, 72}, {80, 80}, {100, 100}, {250, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    EXPECT_EQ(help_width(c.columns), c.width);
  }
}

// A command too long for the line goes on below it (" \" at the end, an option kept with its
// value); every line fits.
TEST(HelpText, FooterFitsTheWidth) {
  for (std::size_t width : {60, 80, 100}) {
    SCOPED_TRACE(width);
    const std::string footer = help_footer(width);
    for (const std::string& line : lines_of(footer)) {
      EXPECT_LE(line.size(), width) << line;
      EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
    }
  }
  const std::string narrow = help_footer(60);
  EXPECT_NE(narrow.find("\n  morv-upload products.csv --profile shop --report - \\\n"
                        "      --quiet | jq .outcome\n"),
            std::string::npos)
      << narrow;
  // The note follows the continued command at the same indent, and is wrapped itself.
  EXPECT_NE(narrow.find("\n  morv-upload prices.csv --existing update --missing skip \\\n"
                        "      --decimal-comma price\n"
                        "      updates the prices of the products the service has,\n"
                        "      \"12,50\" sent as 12.50\n"),
            std::string::npos)
      << narrow;
  // This command takes 78 columns with its indent, so at 80 it stays whole.
  EXPECT_NE(help_footer(80).find("\n  morv-upload products.csv --keep-going --report r.csv "
                                 "--failed-rows retry.csv\n"),
            std::string::npos);
}

}  // namespace
}  // namespace morv::cli
