// Update runs, plans and undo reading what the service holds from the catalogue's listing, a
// page at a time, instead of a lookup a row: the same plan, writes and journal either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

using nlohmann::json;

// 30 products P1..P30 at price 10 (every other one with extra content), and a file that
// changes P1..P10, leaves P11..P20 as they are and adds N1..N5.
void catalogue(Upload& u) {
  for (int i = 1; i <= 30; ++i) {
    nlohmann::ordered_json product = {
        {"sku", "P" + std::to_string(i)}, {"name", "n"}, {"price", "10"}};
    if (i % 2 == 0) product["kiv_data"] = {{"custom", "old"}};
    u.service.sandbox().seed_product(product);
  }
  std::string csv = "sku,name,price,kiv:custom\n";
  for (int i = 1; i <= 20; ++i) {
    csv += "P" + std::to_string(i) + ",n," + (i <= 10 ? "12,new" : "10,") + "\n";
  }
  for (int i = 1; i <= 5; ++i) csv += "N" + std::to_string(i) + ",New,1,x\n";
  write_file(u.csv, csv);
}

std::vector<std::string> sorted_lines(const std::string& text, const std::string& keep = "") {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (keep.empty() || line.rfind(keep, 0) == 0) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct Outcome {
  std::vector<std::string> plan;     // the plan's lines
  std::vector<std::string> writes;   // what the service received that writes, as sent
  std::vector<std::string> journal;  // the journal's change lines
  std::vector<std::string> held;     // the products afterwards
  std::size_t reads = 0;             // GET requests of the update run
};

Outcome update_with(const char* lookup) {
  morv::sandbox::Config config;
  config.page_size_max = 7;
  Upload u("", config);
  catalogue(u);
  Outcome outcome;
  RunResult plan = u.run("", {"--existing", "update", "--plan", "--lookup", lookup});
  EXPECT_EQ(plan.status, 0) << plan.err;
  for (const char* kind : {"update ", "unchanged ", "create "}) {
    for (const std::string& line : sorted_lines(plan.out, kind)) outcome.plan.push_back(line);
  }
  const std::size_t before = u.service.sandbox().requests().size();
  RunResult run = u.run("", {"--existing", "update", "--lookup", lookup});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto requests = u.service.sandbox().requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].method == "GET") {
      ++outcome.reads;
    } else {
      outcome.writes.push_back(requests[i].method + " " + requests[i].path + " " +
                               requests[i].body);
    }
  }
  std::sort(outcome.writes.begin(), outcome.writes.end());
  outcome.journal = sorted_lines(read_file(u.log + ".journal"), "{\"sku\"");
  for (const auto& product : u.service.sandbox().products()) outcome.held.push_back(product.dump());
  std::sort(outcome.held.begin(), outcome.held.end());

  // Undone the same way, every product is back and the created ones are gone.
  RunResult undo = run_program(TOOL,
                               {"--undo", u.log + ".journal", "--server", u.service.url(),
                                "--token", TOKEN, "--yes", "--lookup", lookup},
                               "", "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
  EXPECT_EQ(u.service.sandbox().products().size(), 30u);
  for (const auto& product : u.service.sandbox().products()) EXPECT_EQ(product["price"], "10");
  return outcome;
}

TEST(LookupByPage, TheSamePlanWritesAndJournalAsALookupEach) {
  const Outcome each = update_with("each");
  const Outcome listing = update_with("listing");
  EXPECT_EQ(listing.plan, each.plan);
  EXPECT_EQ(listing.plan.size(), 25u);
  EXPECT_EQ(listing.writes, each.writes);
  EXPECT_EQ(listing.journal, each.journal);
  EXPECT_EQ(listing.held, each.held);
  EXPECT_EQ(each.reads, 25u + 1u) << "a lookup a row, and the login";
  EXPECT_EQ(listing.reads, 5u + 1u) << "five pages of seven, and the login";
}

// The listing failing on its third page: the run stops naming the page's failure; what the pages
// read before showed was written, nothing was created for rows the listing did not reach.
TEST(LookupByPage, AListingThatFailsHalfWayStopsTheRun) {
  morv::sandbox::Config config;
  config.page_size_max = 7;
  config.fail_page = 3;
  Upload u("", config);
  catalogue(u);
  RunResult r = u.run("", {"--existing", "update", "--lookup", "listing"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("failed with HTTP 500: {\"detail\":\"Injected failure: a listing page.\"}"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Row 0"), std::string::npos) << r.err;
  EXPECT_TRUE(u.creates().empty());
}

// Left to choose, a run asks for one page of one product; a service that does not page gets a
// lookup a row, and a catalogue too large for the file's rows too.
TEST(LookupByPage, AutoChoosesByTheCatalogueSize) {
  struct Case {
    const char* what;
    bool no_paging;
    const char* jobs;
    std::size_t reads;  // GETs of the run: the login, the probe, then lookups or pages
  } cases[] = {
      {"pages: the listing", false, "1", 1 + 1 + 1},
      {"pages, but 25 lookups at -j 64 are fewer round trips", false, "64", 1 + 1 + 25},
      {"does not page: a lookup each", true, "1", 1 + 1 + 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morv::sandbox::Config config;
    config.no_paging = c.no_paging;
    Upload u("", config);
    catalogue(u);
    const std::size_t before = u.service.sandbox().requests().size();
    RunResult r = u.run("", {"--existing", "update", "--plan", "--jobs", c.jobs});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u.service.sandbox().requests().size() - before, c.reads);
  }
}

}  // namespace
}  // namespace morv::testing
