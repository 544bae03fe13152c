/*
 * Runs toml_nesting over short texts and one very deep one, comparing both the depth and the line
 * where it is reached.
 */
#include "cli/toml_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace morv::cli {
namespace {

TEST(TomlNesting, CountsHeadersDottedKeysAndInlineValues) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t depth, line;
  } cases[] = {
      {"nothing nests", "# a comment\nx = 1\n", 0, 0},
      {"the tool's own profiles",
       "[profiles.shop]\nserver = \"a.example\"\n\n[profiles.shop.columns]\nArtikel = \"sku\"\n", 3,
       4},
      {"an array of tables", "[[a.b]]\nx = 1\n", 3, 1},
      {"a dotted key under a table", "[t]\na.b.c = 1\n", 3, 2},
      {"inline tables and arrays", "x = {y = [1, {z = 2}]}\n", 3, 1},
      {"an array over lines", "x = [\n  [1],\n  [[2]],\n]\n", 3, 3},
      {"quoted segments with dots", "[\"a.b.c\".'d.e']\n", 2, 1},
      {"strings and comments hold no nesting",
       "x = \"[{a.b}]\" # [[[\ny = '''\n[[[[\n''' \nz = \"\"\"{\\\"\"\"\"\n", 0, 0},
      {"numbers with dots are values", "x = 3.14159\ny = [1.5, 2.5]\n", 1, 2},
      {"a header never closed", "[a.a.a.a\n", 4, 1},
      {"deep",
       "[" +
           [] {
             // One "a" and 49,999 times ".a" make 50,000 segments, the depth expected below.
             std::string keys = "a";
             for (int i = 0; i < 49999; ++i) keys += ".a";
             return keys;
           }() +
           "]\n",
       50000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TomlNesting nesting = toml_nesting(c.text);
    EXPECT_EQ(nesting.depth, c.depth);
    EXPECT_EQ(nesting.line, c.line);
  }
}

}  // namespace
}  // namespace morv::cli
