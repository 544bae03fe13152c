#include "base/echo_readings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace morv::base {
namespace {

std::u32string values(const Reading& reading) {
  std::u32string out;
  for (const ReadCharacter& c : reading) out += c.value;
  return out;
}

// One layer a round, in any mix, each character keeping the bytes it came from.
TEST(EchoReadings, LayersOfEscapesUndoneOneARound) {
  const std::string text = R"(a%25C3%25A9\\u0041&amp;quot;)";
  const std::vector<Reading> readings = echo_readings(text);
  ASSERT_EQ(readings.size(), 3u) << "as is and two layers; no base64 run";
  EXPECT_EQ(values(readings[0]).size(), text.size());
  EXPECT_EQ(values(readings[1]), U"a%C3%A9\\u0041&quot;");
  EXPECT_EQ(values(readings[2]), U"a\u00e9A\"");
  const Reading& last = readings[2];
  const std::pair<std::size_t, std::size_t> origins[] = {{0, 1}, {1, 11}, {11, 18}, {18, 28}};
  for (std::size_t k = 0; k < last.size(); ++k) {
    EXPECT_EQ(std::make_pair(last[k].begin, last[k].end), origins[k]) << k;
  }
}

// A base64 run (11 characters or more) is read from each of the four places a group may
// start; a decoded byte comes from the two characters that carry it.
TEST(EchoReadings, Base64RunsAtEveryAlignment) {
  const std::string text = "x=aGVsbG8gd29ybGQ/";  // "hello world?"
  const std::vector<Reading> readings = echo_readings(text);
  ASSERT_EQ(readings.size(), 5u);
  EXPECT_EQ(values(readings[1]), U"hello world?");
  EXPECT_EQ(readings[1][0].begin, 2u);
  EXPECT_EQ(readings[1][0].end, 4u);
}

// A run of hex digits (8 or more, either case) is read from both places a pair may start; a
// decoded byte comes from its two digits.
TEST(EchoReadings, HexRunsAtBothAlignments) {
  const std::string text = "id=68656C6C6F21";  // "hello!"
  const std::vector<Reading> readings = echo_readings(text);
  std::vector<std::u32string> all;
  for (const Reading& reading : readings) all.push_back(values(reading));
  const auto hello = std::find(all.begin(), all.end(), U"hello!");
  ASSERT_NE(hello, all.end());
  const Reading& decoded = readings[static_cast<std::size_t>(hello - all.begin())];
  EXPECT_EQ(decoded[0].begin, 3u);
  EXPECT_EQ(decoded[0].end, 5u);
  EXPECT_EQ(decoded[5].end, text.size());
  // From the second digit on: "86 56 C6 C6 F2" (not UTF-8), and nothing for a shorter run.
  EXPECT_EQ(echo_readings("x=1234567").size(), 1u);
}

}  // namespace
}  // namespace morv::base
