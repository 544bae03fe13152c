#include "upload/log_membership.h"

#include <gtest/gtest.h>

namespace morv::upload {
namespace {

// A log the earlier reading of the fallback wrote holds "€" as U+0080: a row read as
// windows-1252 finds it there; a UTF-8 row, whose text is what it says, does not.
TEST(LogMembership, FallbackRowsMatchTheEarlierReading) {
  records::LoggedSkus posted;
  posted.add("A1");
  posted.add(
      "\xC2\x80"
      "5");  // U+0080 "5"
  posted.seal();
  const LogMembership latin1(posted, csv_input::Encoding::latin1);
  const LogMembership utf8(posted, csv_input::Encoding::utf8);
  struct Case {
    std::string sku;
    bool latin1, utf8;
  } cases[] = {
      {"A1", true, true},
      {"\xE2\x82\xAC"
       "5",
       true, false},  // "€5"
      {"\xC2\x80"
       "5",
       true, true},
      {"\xE2\x80\x9E"
       "5",
       false, false},  // "„5": another byte
      {"B2", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sku);
    EXPECT_EQ(latin1.holds(c.sku), c.latin1);
    EXPECT_EQ(utf8.holds(c.sku), c.utf8);
  }
  EXPECT_EQ(latin1.as_logged("\xE2\x82\xAC"
                             "5"),
            "\xC2\x80"
            "5");
  EXPECT_EQ(latin1.as_logged("A1"), "A1");
  EXPECT_FALSE(latin1.empty());
  const records::LoggedSkus none;
  EXPECT_TRUE(LogMembership(none, csv_input::Encoding::latin1).empty());
}

}  // namespace
}  // namespace morv::upload
