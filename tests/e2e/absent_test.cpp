// The products on the service that the file does not hold: named (--absent report), or deleted
// (--absent delete) after the whole listing was read, within a bound, after a question, each
// journaled first so that --undo makes it again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

using nlohmann::json;

// A1..A3 (in the file) and X1, X2 (not), X1 with extra content.
void catalogue(Upload& u) {
  for (const char* sku : {"A1", "A2", "A3"}) {
    u.service.sandbox().seed_product({{"sku", sku}, {"name", "n"}, {"price", "10"}});
  }
  u.service.sandbox().seed_product(
      {{"sku", "X1"}, {"name", "Gone"}, {"price", "7"}, {"kiv_data", {{"custom", "x"}}}});
  u.service.sandbox().seed_product({{"sku", "X2"}, {"name", "Old"}, {"price", "8"}});
  write_file(u.csv, "sku,name,price\nA1,n,12\nA2,n,10\nA3,n,10\n");
}

std::vector<std::string> skus(Upload& u) {
  std::vector<std::string> found;
  for (const auto& product : u.service.sandbox().products()) found.push_back(product["sku"]);
  return found;
}

std::size_t writes_since(Upload& u, std::size_t from) {
  std::size_t writes = 0;
  const auto requests = u.service.sandbox().requests();
  for (std::size_t i = from; i < requests.size(); ++i) writes += requests[i].method != "GET";
  return writes;
}

TEST(Absent, ReportedInThePlanTheSummaryAndTheReport) {
  Upload u("");
  catalogue(u);
  RunResult plan = u.run("", {"--existing", "update", "--absent", "report", "--plan"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("absent X1\nabsent X2\n"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("2 products on the service are not in the file: X1, X2.\n"),
            std::string::npos)
      << plan.out;
  const std::string report = u.dir.file("report.jsonl");
  RunResult run = u.run("", {"--existing", "update", "--absent", "report", "--report", report});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("2 products on the service are not in the file: X1, X2.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(
      read_file(report).find(
          R"({"row":null,"sku":"X1","outcome":"absent","id":null,"status":null,"message":""})"),
      std::string::npos)
      << read_file(report);
  EXPECT_EQ(skus(u), (std::vector<std::string>{"A1", "A2", "A3", "X1", "X2"})) << "kept";
}

// Deleted after the file's rows, each journaled with its whole state; the undo makes them again
// with their members and extra content (under new ids), and a second undo finds them back.
TEST(Absent, DeletedThenMadeAgainByUndo) {
  Upload u("");
  catalogue(u);
  RunResult run = u.run("", {"--existing", "update", "--absent", "delete", "--yes"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(skus(u), (std::vector<std::string>{"A1", "A2", "A3"}));
  const std::string journal = read_file(u.log + ".journal");
  EXPECT_NE(journal.find(R"({"sku":"X1","id":4,"action":"delete","before":{"sku":"X1",)"
                         R"("name":"Gone","price":"7"},"after":{},"kiv_before":{"custom":"x"})"),
            std::string::npos)
      << journal;

  RunResult undo = run_program(TOOL, {"--undo", u.log + ".journal", "--token", TOKEN, "--yes"}, "",
                               "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(undo.status, 0) << undo.out << undo.err;
  std::map<std::string, json> held;
  for (const auto& product : u.service.sandbox().products()) held[product["sku"]] = product;
  ASSERT_EQ(held.count("X1"), 1u);
  EXPECT_EQ(held["X1"]["name"], "Gone");
  EXPECT_EQ(held["X1"]["kiv_data"], json({{"custom", "x"}}));
  EXPECT_EQ(held["A1"]["price"], "10");
  EXPECT_NE(read_file(u.log + ".journal").find(R"({"recreated":"X1","id":)"), std::string::npos);
}

// The guards, each before the first write: more than --max-absent, a file without rows, a
// listing that fails half way; and the question, declined or unanswerable.
TEST(Absent, NothingIsWrittenUnlessEveryGuardHolds) {
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::string csv;
    long fail_page;
    std::string answers;
    int status;
    std::string said;
  } cases[] = {
      {"over the limit",
       {"--max-absent", "1", "--yes"},
       "",
       0,
       "",
       1,
       "2 products on the service are not in "},
      {"a file without rows",
       {"--yes"},
       "sku,name,price\n",
       0,
       "",
       1,
       " holds no rows: deleting every product of the service is not what --absent delete is "
       "for; nothing was sent."},
      {"a listing that fails",
       {"--yes"},
       "",
       2,
       "",
       1,
       "failed with HTTP 500: {\"detail\":\"Injected failure: a listing page.\"}"},
      {"declined", {}, "", 0, "n\n", 0, "Nothing was changed."},
      {"no answer", {}, "", 0, "", 0, "Nothing was changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morv::sandbox::Config config;
    config.fail_page = c.fail_page;
    config.page_size_max = c.fail_page > 0 ? 2 : 0;
    Upload u("", config);
    catalogue(u);
    if (!c.csv.empty()) write_file(u.csv, c.csv);
    std::vector<std::string> extra = {"--existing", "update", "--absent", "delete"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    const std::size_t before = u.service.sandbox().requests().size();
    RunResult r = u.run(c.answers, extra);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    EXPECT_EQ(writes_since(u, before), 0u);
  }
}

// A reviewed deletion is applied exactly: the saved plan carries it.
TEST(Absent, ASavedPlanCarriesTheDeletions) {
  Upload u("");
  catalogue(u);
  const std::string plan = u.dir.file("mirror.plan");
  RunResult planned =
      u.run("", {"--existing", "update", "--absent", "delete", "--plan", "--save-plan", plan});
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.out.find("delete X1\ndelete X2\n"), std::string::npos) << planned.out;
  EXPECT_EQ(skus(u).size(), 5u) << "a plan deletes nothing";
  RunResult applied =
      run_program(TOOL, {"--apply", plan, "--token", TOKEN, "--yes"}, "", "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_EQ(skus(u), (std::vector<std::string>{"A1", "A2", "A3"}));
}

}  // namespace
}  // namespace morv::testing
