/*
 * Runs decimal_point_form() over a table of cells and compares each result with the text to send,
 * or with nullopt where the cell must be refused.
 */
#include "csv_input/decimal_comma.h"

#include <gtest/gtest.h>

namespace morv::csv_input {
namespace {

// Group length decides whether points count as thousands points: "1234.567" is refused for the
// four digits before its point, "1.2345" for the four after it, while "1.338" passes as 1338.
TEST(DecimalPointForm, NumbersWithADecimalCommaAndThousandsPoints) {
  struct Case {
    const char* cell;
    std::optional<std::string> sent;
  } cases[] = {
      {"1.338,00", "1338.00"},
      {"1.338", "1338"},
      {"12,5", "12.5"},
      {"12", "12"},
      {"-0,75", "-0.75"},
      {"-1.234.567,891", "-1234567.891"},
      {"0012", "0012"},
      {"", ""},
      // Anything else is a fault of its row.
      {"1.5", std::nullopt},
      {"12,5 €", std::nullopt},
      {"1.33,0", std::nullopt},
      {"1234.567", std::nullopt},
      {"1.2345", std::nullopt},
      {"12,", std::nullopt},
      {",5", std::nullopt},
      {"1,2,3", std::nullopt},
      {"1.338.", std::nullopt},
      {"-", std::nullopt},
      {"+1", std::nullopt},
      {" 12", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(decimal_point_form(c.cell), c.sent);
  }
}

}  // namespace
}  // namespace morv::csv_input
