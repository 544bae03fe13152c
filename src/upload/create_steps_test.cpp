// The create way: what an earlier run left unfinished, and creates whose outcome is unknown.
#include "upload/create_steps.h"

#include <gtest/gtest.h>

#include "upload/test_driver.h"

namespace morv::upload {
namespace {

using namespace morv::upload::testing;

// A continuing run finishes what the log holds as unfinished: extra content by id, and a
// product whose create answer was lost, looked up and claimed only when it is provably ours.
TEST(CreateSteps, RecoveryFinishesUnfinishedProducts) {
  Fixture f(rows_of(4), 1,
            ordered_json::parse(R"({"posted_skus": ["S1"], "unfinished": )"
                                R"({"S1": 1, "S2": null, "S3": null, "S9": null}})"));
  f.service.created["S1"] = {{"id", 1}, {"sku", "S1"}, {"name", "Item 1"}};
  f.service.created["S2"] = {{"id", 2}, {"sku", "S2"}, {"name", "Item 2"}};
  f.service.created["S3"] = {{"id", 3}, {"sku", "S3"}, {"name", "somebody else's"}};
  std::map<std::string, std::size_t> row_of = {{"S1", 0}, {"S2", 1}, {"S3", 2}};
  auto taken = f.recover(row_of, {"S1"});
  EXPECT_EQ(taken, (std::unordered_set<std::string>{"S1", "S2"}));
  EXPECT_EQ(f.driver->counts().recovered, 2u);
  EXPECT_EQ(f.service.kiv["1"]["custom"], "x1");
  EXPECT_EQ(f.service.kiv["2"]["custom"], "x2");
  EXPECT_EQ(f.service.kiv.count("3"), 0u) << "never attached to a product not shown to be ours";
  // S3 is not shown to be ours: it stays until its row is posted again. S9's row is gone: it
  // stays, and the run says so.
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2"], "unfinished": {"S3": null, "S9": )"
                            R"(null}, "server": "http://svc"})");
  EXPECT_EQ(f.io.err.str(),
            "The product with SKU S9 may have been created by an earlier run, but "
            "its row is no longer in items.csv; its entry stays in the resume "
            "log.\n");
}

// A create of unknown outcome that its lookup does not find may still be carried out (a slow
// service): its entry stays until the row's new create has an answer, so a run stopped before
// that, or whose create waits out a Retry-After, leaves it for the next run to look again.
TEST(CreateSteps, UnfoundUnknownCreateStaysUnfinishedUntilItsRowIsSentAgain) {
  const auto unknown_s2 = ordered_json::parse(R"({"posted_skus": [], "unfinished": {"S2": null}})");
  const std::map<std::string, std::size_t> row_of = {{"S2", 1}};
  const std::string kept =
      R"({"posted_skus": ["S1"], "unfinished": {"S2": null}, "server": "http://svc"})";
  {
    SCOPED_TRACE("stopped before the row is posted");
    Fixture f(rows_of(3), 1, unknown_s2);
    EXPECT_TRUE(f.recover(row_of).empty());
    f.client->before_delivery = [&f](const HttpRequest& r) {
      if (r.body.find("\"S1\"") != std::string::npos) f.io.interrupts.raise(130);
    };
    f.post();
    EXPECT_TRUE(f.driver->interrupted());
    EXPECT_EQ(f.closed_log(), kept);
  }
  {
    SCOPED_TRACE("its create dropped while the service asks to wait");
    Fixture f(rows_of(3), 1, unknown_s2);
    auto fake = std::make_unique<FakeHttpClient>([&f](const HttpRequest& r) {
      if (r.body.find("\"S2\"") != std::string::npos) return answer(429, "{}", "3600");
      return f.service(r);
    });
    MorvServer::Options options;
    options.max_retry_wait = std::chrono::seconds(3600);
    f.serve(std::move(fake), options);
    EXPECT_TRUE(f.recover(row_of).empty());
    f.client->before_delivery = [&f](const HttpRequest& r) {
      if (r.body.find("\"S2\"") != std::string::npos) f.io.interrupts.raise(130);
    };
    f.post();
    EXPECT_EQ(f.closed_log(), kept);
  }
  {
    SCOPED_TRACE("sent again and created");
    Fixture f(rows_of(2), 1, unknown_s2);
    EXPECT_TRUE(f.recover(row_of).empty());
    f.post();
    EXPECT_EQ(f.driver->counts().created, 2u);
    EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2"]})");
  }
}

// A create of unknown outcome that the service committed only after the recovery's lookup (a
// slow service) meets the duplicate refusal: it is looked up again and claimed, not reported as
// existing; a known create refused as a duplicate is reported as existing, as always.
TEST(CreateSteps, DuplicateOfAnUnknownCreateIsClaimed) {
  Fixture f(rows_of(3), 1,
            ordered_json::parse(R"({"posted_skus": [], "unfinished": {"S2": null}})"));
  f.service.existing = {"S3"};
  int lookups = 0;
  auto fake = std::make_unique<FakeHttpClient>([&](const HttpRequest& r) {
    if (r.method == "GET" && ++lookups == 1) {
      // The earlier run's create of S2 is carried out just after this lookup.
      HttpResult none = f.service(r);
      f.service.created["S2"] = {{"id", 9}, {"sku", "S2"}, {"name", "Item 2"}};
      return none;
    }
    return f.service(r);
  });
  f.serve(std::move(fake));
  std::map<std::string, std::size_t> row_of = {{"S2", 1}};
  auto taken = f.recover(row_of);
  EXPECT_TRUE(taken.empty()) << "not shown to be ours yet";
  f.post();
  EXPECT_EQ(f.driver->counts().created, 1u);    // S1
  EXPECT_EQ(f.driver->counts().recovered, 1u);  // S2, claimed
  EXPECT_EQ(f.driver->counts().skipped, 1u);    // S3
  EXPECT_EQ(f.service.kiv["9"]["custom"], "x2");
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(f.closed_log(), R"({"posted_skus": ["S1", "S2"]})");
  EXPECT_EQ(f.io.err.str(), "SKU S3 already exists on the system, skipping.\n");
}

}  // namespace
}  // namespace morv::upload
