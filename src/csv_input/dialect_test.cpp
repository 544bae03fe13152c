#include "csv_input/dialect.h"

#include <gtest/gtest.h>

#include <string>

namespace morv::csv_input {
namespace {

TEST(Dialect, Detection) {
  struct Case {
    std::string line;
    bool readable;
    char delimiter;
    char quote;
    bool skip_space;
  } cases[] = {
      {"sku,name", true, ',', '"', false},
      {"sku;name", true, ';', '"', false},
      {"", false, 0, 0, false},
      {"sku\tname", false, 0, 0, false},
      {"sku", false, 0, 0, false},
      {"\"sku\"", false, 0, 0, false},
      // Both delimiters and no quoting that points to one: ",".
      {"Product ID;Categories (x,y,z...);Name", true, ',', '"', false},
      // Quoting next to a delimiter names the delimiter.
      {"Product ID;\"Categories (x,y,z...)\";Name", true, ';', '"', false},
      {"\"a;b\",c", true, ',', '"', false},
      {"'Is featured?';sku,x", true, ';', '\'', false},
      {"sku,'a;b','c'", true, ',', '\'', false},
      // An apostrophe inside a name is no quoting.
      {"sku;men's size;name", true, ';', '"', false},
      // Spaces skipped only when every delimiter is followed by one.
      {"sku, name, price", true, ',', '"', true},
      {"sku, name,price", true, ',', '"', false},
      {"sku; \"name\"; x", true, ';', '"', true},
      {"sku,", true, ',', '"', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto dialect = detect_dialect(c.line);
    ASSERT_EQ(dialect.has_value(), c.readable);
    if (!dialect) continue;
    EXPECT_EQ(dialect->delimiter, c.delimiter);
    EXPECT_EQ(dialect->quote, c.quote);
    EXPECT_EQ(dialect->skip_initial_space, c.skip_space);
  }
}

}  // namespace
}  // namespace morv::csv_input
