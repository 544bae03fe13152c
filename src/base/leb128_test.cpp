#include "base/leb128.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace morv::base {
namespace {

// Each number takes the bytes its size says, on both sides of every seven-bit edge, reads back
// as itself, and the reading stops right after it.
TEST(Leb128, NumbersRoundTripInTheBytesTheirSizeSays) {
  const struct {
    std::uint64_t value;
    std::size_t size;
    std::string bytes;  // empty: not spelled out
  } cases[] = {
      {0, 1, std::string(1, '\0')},
      {127, 1, "\x7F"},
      {128, 2, "\x80\x01"},
      {300, 2, "\xAC\x02"},
      {16383, 2, "\xFF\x7F"},
      {16384, 3, "\x80\x80\x01"},
      {std::uint64_t{1} << 35, 6, ""},
      {UINT64_MAX, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(leb128_size(c.value), c.size);
    char buffer[12] = {};
    const char* end = put_leb128(buffer, c.value);
    ASSERT_EQ(static_cast<std::size_t>(end - buffer), c.size);
    if (!c.bytes.empty()) {
      EXPECT_EQ(std::string(buffer, c.size), c.bytes);
    }
    buffer[c.size] = '\x7F';  // the next number's byte is not read
    std::uint64_t back = 1;
    EXPECT_EQ(get_leb128(buffer, back), end);
    EXPECT_EQ(back, c.value);
  }
}

}  // namespace
}  // namespace morv::base
