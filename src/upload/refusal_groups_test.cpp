/*
 * Checks how refusals are reduced to reasons and how those reasons are grouped, ordered and cut.
 * The first test runs refusal_reason over a table of messages; the other two feed ready-made
 * reasons straight to RefusalGroups::add and compare the lines that come out.
 */
#include "upload/refusal_groups.h"

#include <gtest/gtest.h>

namespace morv::upload {
namespace {

// With id 17 the path segment is replaced, but the quoted "17" in the body stays, having no
// slashes around it. The id a/b is found in its encoded form, a%2Fb, and an empty SKU leaves the
// message as it is.
TEST(RefusalReason, TakesOutWhatBelongsToTheRowAlone) {
  struct Case {
    std::string message;
    std::string sku;
    std::optional<service::ProductId> id;
    std::string reason;
  } cases[] = {
      {R"(POST /api/v2/products/ failed with HTTP 400: {"sku": ["A4 is taken."]})", "A4",
       std::nullopt,
       R"(POST /api/v2/products/ failed with HTTP 400: {"sku": ["<sku> is taken."]})"},
      // Only where the SKU stands as a word of its own: not inside "A41", nor in the status.
      {R"(POST /api/v2/products/ failed with HTTP 400: {"A41": "4 of 4"})", "4", std::nullopt,
       R"(POST /api/v2/products/ failed with HTTP 400: {"A41": "<sku> of <sku>"})"},
      {"POST /api/v2/products/17/kiv-data/ failed with HTTP 400: {\"x\": \"17\"}", "B1",
       service::ProductId::number("17"),
       "POST /api/v2/products/<id>/kiv-data/ failed with HTTP 400: {\"x\": \"17\"}"},
      {"PATCH /api/v2/products/a%2Fb/ failed with HTTP 422: no", "S",
       service::ProductId::text("a/b"), "PATCH /api/v2/products/<id>/ failed with HTTP 422: no"},
      {"GET /api/v2/products/?sku=Z9 failed with HTTP 400: Z9", "Z9", std::nullopt,
       "GET /api/v2/products/?sku=<sku> failed with HTTP 400: <sku>"},
      {"HTTP 400: (empty body)", "", std::nullopt, "HTTP 400: (empty body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(refusal_reason(c.message, c.sku, c.id), c.reason);
  }
}

TEST(RefusalGroups, OneLinePerReasonMostFrequentFirst) {
  RefusalGroups groups;
  EXPECT_TRUE(groups.empty());
  EXPECT_TRUE(groups.lines().empty());
  // Rows come in any order; the lowest are named.
  for (std::size_t row : {9, 3, 2, 8, 7, 5, 4}) groups.add(row, 400, "price");
  groups.add(6, 400, "name");
  groups.add(1, 422, "price");  // another status: another reason
  // Seven rows share the first reason and five are named, leaving 2 more. The other two reasons
  // tie at one row each, so row 1 goes ahead of row 6.
  EXPECT_EQ(groups.lines(), (std::vector<std::string>{
                                "7 rows: price (rows 2, 3, 4, 5, 7 and 2 more)",
                                "1 row: price (row 1)",
                                "1 row: name (row 6)",
                            }));
}

TEST(RefusalGroups, ManyReasonsEndWithHowManyMore) {
  RefusalGroups groups;
  for (std::size_t i = 1; i <= RefusalGroups::REASONS_SHOWN + 2; ++i) {
    groups.add(i, 400, "reason " + std::to_string(i));
  }
  // A second row lifts reason 12 from last place to first.
  groups.add(100, 400, "reason 12");
  const auto lines = groups.lines();
  ASSERT_EQ(lines.size(), RefusalGroups::REASONS_SHOWN + 1);
  EXPECT_EQ(lines[0], "2 rows: reason 12 (rows 12, 100)");
  EXPECT_EQ(lines[1], "1 row: reason 1 (row 1)");
  // Reason 12 and reasons 1 to 9 fill the ten lines, which leaves reasons 10 and 11 with one row
  // each.
  EXPECT_EQ(lines.back(), "... and 2 more reasons (2 rows); see --report.");
}

}  // namespace
}  // namespace morv::upload
