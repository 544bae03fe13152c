// How long a Retry-After header asks to wait.
#include "service/retry_after.h"

#include <gtest/gtest.h>

#include <optional>

namespace morv::service {
namespace {

TEST(RetryAfter, SecondsOrAnHttpDate) {
  const auto now = std::chrono::system_clock::from_time_t(1'793'440'800);  // 2026-10-31 10:00 UTC
  struct Case {
    const char* value;
    std::optional<long> seconds;
  } cases[] = {
      {"0", 0},
      {"120", 120},
      {" 7 ", 7},
      {"9999999999", 999'999'999},
      {"0000000000", 0},
      {"000000000120", 120},
      {"Sat, 31 Oct 2026 10:01:30 GMT", 90},
      {"Saturday, 31-Oct-26 10:00:05 GMT", 5},
      {"Sat Oct 31 10:00:02 2026", 2},
      {"Fri, 30 Oct 2026 10:00:00 GMT", 0},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto wait = retry_after_wait(c.value, now);
    ASSERT_EQ(wait.has_value(), c.seconds.has_value());
    if (wait) {
      EXPECT_EQ(wait->count(), *c.seconds);
    }
  }
}

}  // namespace
}  // namespace morv::service
