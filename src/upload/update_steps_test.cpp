// The update way and the plan: refusals, what a plan shows, a journal another run holds.
#include "upload/update_steps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

#include "upload/test_driver.h"

namespace morv::upload {
namespace {

using namespace morv::upload::testing;

// The refusals of an update run: a PATCH refused with a 4xx ends the run once the products in
// flight are done, or with --keep-going fails that row alone; a lookup the service cannot answer
// does the same, and so does a PATCH answered 404 (the product gone since its lookup).
TEST(UpdateSteps, Refusals) {
  {
    SCOPED_TRACE("a PATCH refused: the run ends");
    Fixture f(rows_of(3));
    f.update_run(3);
    f.service.refuse_write["S2"] = 400;
    f.post();
    ASSERT_TRUE(f.driver->failure());
    EXPECT_EQ(*f.driver->failure(),
              "PATCH /api/v2/products/2/ failed with HTTP 400: {\"price\":[\"bad\"]}");
    EXPECT_EQ(f.driver->failed_row()->sku, "S2");
    EXPECT_EQ(f.driver->counts().updated, 1u);
    EXPECT_EQ(f.service.created["S3"]["name"], "Old 3") << "nothing starts after the refusal";
  }
  {
    SCOPED_TRACE("a PATCH refused, --keep-going");
    Fixture f(rows_of(3));
    f.update_run(3, true);
    f.service.refuse_write["S2"] = 400;
    f.post();
    EXPECT_FALSE(f.driver->failure());
    EXPECT_EQ(f.driver->counts().updated, 2u);
    EXPECT_EQ(f.driver->counts().failed, 1u);
    EXPECT_EQ(f.driver->not_created(), std::vector<std::size_t>{2});
    EXPECT_EQ(f.io.err.str(),
              "Row 2, SKU S2: PATCH /api/v2/products/2/ failed with HTTP 400: "
              "{\"price\":[\"bad\"]}\n");
  }
  {
    SCOPED_TRACE("a lookup refused: the run ends");
    Fixture f(rows_of(3));
    f.update_run(3);
    f.service.refuse_lookup["S2"] = 500;
    f.post();
    ASSERT_TRUE(f.driver->failure());
    EXPECT_EQ(*f.driver->failure(),
              "GET /api/v2/products/?sku=S2 failed with HTTP 500: {\"detail\":\"no\"}");
    // S1's update waited for room behind S2's lookup: it does not go after the failure.
    EXPECT_EQ(f.paths(), (std::vector<std::string>{"GET /api/v2/products/?sku=S1",
                                                   "GET /api/v2/products/?sku=S2"}));
    EXPECT_EQ(f.driver->counts().not_sent, 2u);
  }
  {
    SCOPED_TRACE("a lookup refused, --keep-going");
    Fixture f(rows_of(3));
    f.report = std::make_unique<Report>(f.dir.file("report.jsonl"));
    f.update_run(3, true);
    f.service.refuse_lookup["S2"] = 400;
    f.post();
    f.report.reset();
    EXPECT_FALSE(f.driver->failure());
    EXPECT_EQ(f.driver->counts().updated, 2u);
    EXPECT_EQ(f.driver->counts().failed, 1u);
    EXPECT_NE(read_file(f.dir.file("report.jsonl"))
                  .find(R"({"row":2,"sku":"S2","outcome":"failed","id":null,"status":400,)"
                        R"("message":"the lookup failed: {\"detail\":\"no\"}"})"),
              std::string::npos)
        << read_file(f.dir.file("report.jsonl"));
  }
  {
    SCOPED_TRACE("a PATCH answered 404: the product is gone since its lookup");
    Fixture f(rows_of(3));
    f.serve(std::make_unique<FakeHttpClient>([&f](const HttpRequest& r) {
      if (r.method == "PATCH" && r.url.find("/2/") != std::string::npos) {
        f.service.created.erase("S2");  // deleted since its lookup
        return answer(404, R"({"detail":"Not found."})");
      }
      return f.service(r);
    }));
    f.update_run(3);
    f.post();
    ASSERT_TRUE(f.driver->failure());
    EXPECT_EQ(*f.driver->failure(),
              "PATCH /api/v2/products/2/ failed with HTTP 404: {\"detail\":\"Not found.\"}");
    EXPECT_EQ(f.driver->counts().failed, 1u);
    EXPECT_EQ(f.service.created.count("S2"), 0u) << "never created again behind the user's back";
    for (const auto& path : f.paths()) EXPECT_NE(path, "POST /api/v2/products/");
  }
}

// After a stop request, or a refusal that ends the run, no product writes for the first time:
// lookups in flight and updates waiting behind the first one send nothing; a product that wrote
// already finishes its own writes (its extra content).
TEST(UpdateSteps, NoFirstWriteAfterAStopOrAFatalRefusal) {
  struct Case {
    const char* what;
    std::size_t jobs;
    bool stop;  // a stop request, else a 400 to the third PATCH
  } cases[] = {{"stop, -j 1", 1, true},
               {"stop, -j 8", 8, true},
               {"refusal, -j 1", 1, false},
               {"refusal, -j 8", 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(rows_of(20), c.jobs);
    f.update_run(20);
    // Answers come in batches: a refusal late in one stops the writes launched for answers
    // earlier in it.
    if (!c.stop) f.service.refuse_write["S3"] = 400;
    bool ended = false;
    std::set<std::string> wrote_before;  // ids whose PATCH went before the end
    std::vector<std::string> late;       // writes started after it by products that had not
    int lookups = 0;
    f.client->on_start = [&](const HttpRequest& r) {
      if (r.method == "GET") return;
      const std::string path = r.url.substr(std::string("http://svc/api/v2/products/").size());
      const std::string id = path.substr(0, path.find('/'));
      if (!ended) {
        wrote_before.insert(id);
      } else if (wrote_before.count(id) == 0 || r.method == "PATCH") {
        late.push_back(r.method + " " + path);
      }
    };
    f.client->before_delivery = [&](const HttpRequest& r) {
      if (c.stop && r.method == "GET" && ++lookups == 4) {
        f.io.interrupts.raise(130);
        ended = true;
      }
      if (!c.stop && r.method == "PATCH" && r.url.find("/3/") != std::string::npos) ended = true;
    };
    f.post();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late);
    EXPECT_EQ(c.stop, f.driver->interrupted());
    EXPECT_EQ(f.driver->counts().total(), 20u);
  }
}

// A plan of a run that skips what exists says so for a SKU the service has, and creates nothing.
TEST(UpdateSteps, PlanOfACreateRunNamesWhatExists) {
  Fixture f(rows_of(2));
  f.service.created["S2"] = {{"id", 7}, {"sku", "S2"}, {"name", "Item 2"}};
  f.settings.plan = true;
  f.make_loop();
  f.post();
  EXPECT_NE(f.io.out.str().find("create S1\nexists S2\n"), std::string::npos) << f.io.out.str();
  EXPECT_EQ(f.driver->counts().would_create, 1u);
  EXPECT_EQ(f.driver->counts().skipped, 1u);
  for (const auto& request : f.client->sent) EXPECT_EQ(request.method, "GET");
}

// An update run whose journal another run holds writes nothing: the journal's line must be on
// disk before its request, so the run ends at its first change.
TEST(UpdateSteps, JournalHeldByAnotherRunStopsTheFirstChange) {
  Fixture f(rows_of(2));
  f.update_run(2);
  const int other = ::open(f.journal_path().c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(morv::testing::ending_of([&] { f.post(); }),
            (morv::testing::Ending{1,
                                   "Journal " + f.journal_path() +
                                       " is in use by another run (an undo?); wait for it to end, "
                                       "or choose another --journal.",
                                   false}));
  ::close(other);
  for (const auto& request : f.client->sent) EXPECT_EQ(request.method, "GET");
}

}  // namespace
}  // namespace morv::upload
