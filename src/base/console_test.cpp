#include "base/console.h"

#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <sstream>

#include "test_console.h"

namespace morv::base {
namespace {

// Local midnight of an arbitrary day plus an offset, so the expected text is independent of the
// machine's time zone.
std::chrono::system_clock::time_point local_time(int h, int m, int s, long micros) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(micros);
}

TEST(TraceTime, Format) {
  struct Case {
    int h, m, s;
    long micros;
    const char* expected;
  } cases[] = {
      {14, 3, 7, 250113, "14:03:07.250113"}, {14, 3, 8, 0, "14:03:08"},
      {0, 0, 0, 1, "00:00:00.000001"},       {23, 59, 59, 999999, "23:59:59.999999"},
      {9, 5, 1, 100000, "09:05:01.100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_trace_time(local_time(c.h, c.m, c.s, c.micros)), c.expected);
  }
}

using ConsoleFixture = morv::testing::TestConsole;

TEST(Console, ChannelsGoToTheirStreams) {
  ConsoleFixture f;
  f.console.line("plain");
  f.console.print_success("Running utility with these settings\n");
  f.console.print_error("bad");
  f.console.vlog("not shown");
  f.console.set_verbose(true);
  f.console.set_clock([] { return local_time(14, 3, 8, 0); });
  f.console.vlog("shown");
  EXPECT_EQ(f.out.str(), "plain\nRunning utility with these settings\n\n14:03:08 shown\n");
  EXPECT_EQ(f.err.str(), "bad\n");
}

TEST(Console, PromptAsksAgainOnEmptyAnswer) {
  ConsoleFixture f({"", "", "me@example.com"});
  EXPECT_EQ(f.console.prompt("Email on the system"), "me@example.com");
  EXPECT_EQ(f.out.str(), "Email on the system: Email on the system: Email on the system: ");
}

TEST(Console, EndOfInputAtPromptEndsWithStatusOne) {
  ConsoleFixture f({""});
  EXPECT_EQ(morv::testing::aborted_status([&] { f.console.prompt_hidden("Your password"); }), 1);
  EXPECT_EQ(f.err.str(), "No answer to \"Your password\": the input ended.\n");
}

}  // namespace
}  // namespace morv::base
