#include "csv_input/lower_case.h"

#include <gtest/gtest.h>

namespace morv::csv_input {
namespace {

TEST(RowMapping, LowerCaseIsFullUnicode) {
  EXPECT_EQ(lower_case("ÄBC"), "äbc");
  EXPECT_EQ(lower_case("Größe"), "größe");
  EXPECT_EQ(lower_case("ΟΔΟΣ"), "οδος");    // final sigma
  EXPECT_EQ(lower_case("İ"), "i\xCC\x87");  // dotted capital I: full mapping, two code points
  EXPECT_EQ(lower_case("plain_ascii"), "plain_ascii");
  EXPECT_EQ(lower_case("Kiv:Link_EN-09 @[Z]`{}"), "kiv:link_en-09 @[z]`{}");  // A-Z only
  EXPECT_EQ(lower_case("AbC\xC3\x84"), "abc\xC3\xA4");  // ASCII before other letters: "AbCÄ"
}

}  // namespace
}  // namespace morv::csv_input
