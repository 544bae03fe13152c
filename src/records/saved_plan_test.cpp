// A saved plan written whole and read back, and plans that are not.
#include "records/saved_plan.h"

#include <gtest/gtest.h>

#include "scratch.h"
#include "test_console.h"

namespace morv::records {
namespace {

using morv::testing::Ending;
using morv::testing::ending_of;
using morv::testing::ScopedTempDir;
using nlohmann::ordered_json;
using service::ProductId;

// Sends an update, a create and a delete through one file, so the members each kind of write
// carries are both written and read back.
TEST(SavedPlan, RoundTrip) {
  ScopedTempDir dir;
  SavedPlan plan;
  plan.id = "p1";
  plan.server = "http://127.0.0.1:8080";
  plan.input = "prices.csv";
  plan.digest = "00112233445566778899aabbccddeeff";
  plan.log = "/x/prices.csv.log";
  plan.options = {{"existing", "update"}};
  plan.time = "2027-01-03T12:00:00Z";
  JournalEntry update{"A1", ProductId::number("4")};
  update.before = {{"price", "10"}};
  update.after = {{"price", "12"}};
  JournalEntry create = create_entry("N1", std::nullopt, ordered_json{{"sku", "N1"}}, std::nullopt);
  JournalEntry remove{"Z9", ProductId::text("z"), JournalAction::remove};
  remove.before = {{"sku", "Z9"}, {"name", "Old"}};
  remove.kiv_before = {{"custom", "x"}};
  plan.writes = {update, create, remove};
  write_saved_plan(dir.file("p.plan"), plan);
  // The twelve characters are exactly {"plan":"p1", which pins "plan" as the first member and the
  // line as written without spaces.
  EXPECT_EQ(morv::testing::read_file(dir.file("p.plan")).substr(0, 12), R"({"plan":"p1")");

  const SavedPlan back = read_saved_plan(dir.file("p.plan"));
  EXPECT_EQ(back.id, "p1");
  EXPECT_EQ(back.digest, plan.digest);
  EXPECT_EQ(back.options, plan.options);
  // Asserted rather than expected: a shorter vector would make the indexing below undefined.
  ASSERT_EQ(back.writes.size(), 3u);
  EXPECT_EQ(back.writes[0].after, update.after);
  EXPECT_EQ(back.writes[1].action, JournalAction::create);
  // The create must come back with no id at all.
  EXPECT_FALSE(back.writes[1].id);
  EXPECT_EQ(back.writes[2].action, JournalAction::remove);
  EXPECT_EQ(back.writes[2].kiv_before, remove.kiv_before);
}

TEST(SavedPlan, WhatIsNoPlanIsRefused) {
  const std::string head =
      R"({"plan":"p","server":"s","input":"i","digest":"d","log":"l","options":{},"time":"t"})"
      "\n";
  // The third case stops inside a member name and has no newline; the fourth is a complete line of
  // valid JSON, but an array. The two must give different reasons.
  struct Case {
    const char* what;
    std::string bytes;
    // Only the part of the message between the path and the final full stop.
    std::string reason;
  } cases[] = {
      {"empty", "", "it is empty"},
      {"a journal",
       R"({"run":"r","server":"s","log":"l","time":"t"})"
       "\n",
       "it does not begin with a plan's first line"},
      {"cut short", head + R"({"sku":"A","id":1,"act)", "line 2 is cut short"},
      {"not a write", head + "[1]\n", "line 2 is not a write of a plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morv::testing::ScratchFile file("p.plan", c.bytes);
    // The whole ending is compared, exit code 1 and the exact message, so a change of wording in
    // the reader fails here too.
    EXPECT_EQ(ending_of([&] { read_saved_plan(file.path()); }),
              (Ending{1, "Could not read plan " + file.path() + ": " + c.reason + "."}));
  }
}

}  // namespace
}  // namespace morv::records
