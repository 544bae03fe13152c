/*
 * Pins down the exact text of one summary line and the resume log's path, using plain strings and
 * default options only.
 */
#include "cli/settings.h"

#include <gtest/gtest.h>

namespace morv::cli {
namespace {

// The width is a minimum: "Server" has 6 characters and gets 15 spaces, while a label of 22 runs
// straight into its value.
TEST(SettingsSummary, LineLayout) {
  struct Case {
    const char* label;
    const char* value;
    const char* expected;
  } cases[] = {
      {"Server", "api.morv.example", "\tServer               api.morv.example"},
      {"Username/token", "abcdefghij...", "\tUsername/token       abcdefghij..."},
      {"Verbose Logging", "False", "\tVerbose Logging      False"},
      {"Input File", "", "\tInput File           "},
      // A label as long as the column, or longer, is not cut.
      {"123456789012345678901", "v", "\t123456789012345678901v"},
      {"1234567890123456789012", "v", "\t1234567890123456789012v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(settings_line(c.label, c.value), c.expected);
  }
}

// The second half keeps csv set, which shows that logfile wins over it and is returned without
// ".log" added.
TEST(SettingsSummary, LogPathFollowsTheInputAsTyped) {
  Options options;
  options.csv = "data/items.csv";
  EXPECT_EQ(resume_log_path(options), "data/items.csv.log");
  options.logfile = "../other.log";
  EXPECT_EQ(resume_log_path(options), "../other.log");
}

}  // namespace
}  // namespace morv::cli
