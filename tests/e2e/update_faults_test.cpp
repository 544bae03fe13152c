// Updates under faults: a stop request or a refusal that ends the run lets no product start
// writing, and the runs count and word what they did.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The product id a write request is for: "7" for /api/v2/products/7/ and its kiv-data.
std::string product_of(const morv::sandbox::ReceivedRequest& request) {
  const std::string rest = request.path.substr(std::string("/api/v2/products/").size());
  return rest.substr(0, rest.find('/'));
}

// `count` products A1..A`count` on the service, each with price 1 and no extra content, and a
// file that changes every price and adds extra content.
std::string seed_changed(Upload& u, int count) {
  std::string csv = "sku,name,price,kiv:custom\n";
  for (int i = 1; i <= count; ++i) {
    const std::string sku = "A" + std::to_string(i);
    u.service.sandbox().seed_product({{"sku", sku}, {"name", "n"}, {"price", "1"}});
    csv += sku + ",n,2,x\n";
  }
  write_file(u.csv, csv);
  return csv;
}

// A stop request while products are in flight: what was in flight finishes its own writes, and
// no product writes for the first time after it, in an update run and in an undo, at -j 8.
TEST(StopRequest, NoProductStartsWritingAfterIt) {
  for (const bool undo : {false, true}) {
    SCOPED_TRACE(undo ? "undo" : "update");
    Upload u("");
    seed_changed(u, 200);
    if (undo) {
      ASSERT_EQ(u.run("", {"--existing", "update", "--jobs", "8"}).status, 0);
    }
    std::vector<std::string> args =
        undo ? std::vector<std::string>{"--undo",        u.log + ".journal", "--server",
                                        u.service.url(), "--token",          TOKEN,
                                        "--yes",         "--jobs",           "8"}
             : u.args({"--existing", "update", "--jobs", "8"});
    const std::size_t before = u.service.sandbox().requests().size();
    Subprocess child(TOOL, {args, "", {{"NO_COLOR", "1"}}});
    child.close_stdin();
    // Some writes have gone; then nothing is answered while the stop request arrives.
    ASSERT_TRUE(wait_until(
        [&] { return u.service.sandbox().count_requests("PATCH") >= (undo ? 210u : 10u); }));
    u.service.sandbox().hold_responses();
    ASSERT_TRUE(u.service.sandbox().wait_for_in_flight(8, std::chrono::seconds(30)));
    const auto at_stop = u.service.sandbox().requests();
    std::set<std::string> writing;  // products with a write before the stop
    for (std::size_t i = before; i < at_stop.size(); ++i) {
      if (at_stop[i].method != "GET") writing.insert(product_of(at_stop[i]));
    }
    child.send_signal(SIGINT);
    ASSERT_TRUE(
        child.wait_for_output("press Ctrl-C again to stop now", std::chrono::seconds(30), true))
        << child.err();
    u.service.sandbox().release_responses();
    EXPECT_EQ(child.wait(), 130) << child.err();
    const auto all = u.service.sandbox().requests();
    std::vector<std::string> late;
    for (std::size_t i = at_stop.size(); i < all.size(); ++i) {
      if (all[i].method != "GET" && writing.count(product_of(all[i])) == 0) {
        late.push_back(all[i].method + " " + all[i].path);
      }
    }
    EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late) << child.err();
  }
}

// A refusal of an update ends the run, naming its row, and no product starts writing after it:
// at -j 1 nothing after the refused row is written; at -j 8 no product whose lookup was
// answered after the refusal is written (a moment is left for the answers to arrive in order).
TEST(UpdateRefusal, EndsTheRunNamingTheRow) {
  for (const bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "--jobs 8" : "--jobs 1");
    morv::sandbox::Config config;
    config.numeric_members = {"price"};
    config.latency_ms = parallel ? 50 : 0;
    Upload u("", config);
    std::string csv = seed_changed(u, 40);
    // The third row's price is no number the service takes.
    csv.replace(csv.find("A3,n,2,x"), 8, "A3,n,2 x,x");
    write_file(u.csv, csv);
    RunResult r = u.run("", {"--existing", "update", "--jobs", parallel ? "8" : "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Row 3, SKU A3: PATCH /api/v2/products/3/ failed with HTTP 400: "
                         "{\"price\":[\"A valid number is required.\"]}\n"),
              std::string::npos)
        << r.err;
    std::map<std::string, std::chrono::steady_clock::time_point> looked_up;  // SKU -> answered
    std::set<std::string> patched;
    std::chrono::steady_clock::time_point refused{};
    for (const auto& request : u.service.sandbox().requests()) {
      if (request.method == "GET" && request.target.find("sku=") != std::string::npos) {
        looked_up[request.target.substr(request.target.find("sku=") + 4)] = request.answered_at;
      } else if (request.method == "PATCH") {
        patched.insert("A" + product_of(request));
        if (product_of(request) == "3") refused = request.answered_at;
      }
    }
    if (parallel) {
      for (const std::string& sku : patched) {
        EXPECT_LT(looked_up[sku], refused + std::chrono::milliseconds(20)) << sku;
      }
      EXPECT_LT(patched.size(), 20u);
    } else {
      EXPECT_EQ(patched, (std::set<std::string>{"A1", "A2", "A3"}));
    }
  }
}

// A second Ctrl-C abandons the creates in flight: made or not, nobody knows until the next run
// looks, so the ending line, its hint and the report call them unknown, not "not sent".
TEST(AbandonedCreates, AreCountedUnknownEverywhere) {
  morv::sandbox::Config config;
  config.create_latency_ms = 3000;
  std::string csv = "sku,name\n";
  for (int i = 1; i <= 8; ++i) csv += "S" + std::to_string(i) + ",n\n";
  Upload u(csv, config);
  const std::string report = u.dir.file("report.jsonl");
  Subprocess child(TOOL, {u.args({"--jobs", "4", "--report", report}), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  ASSERT_TRUE(wait_until([&] { return u.creates().size() >= 4; }));
  child.send_signal(SIGINT);
  ASSERT_TRUE(
      child.wait_for_output("press Ctrl-C again to stop now", std::chrono::seconds(30), true));
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 130) << child.err();
  EXPECT_NE(child.err().find("Interrupted: 0 products created, 0 skipped, 0 failed, 4 not sent, 4 "
                             "unknown in "),
            std::string::npos)
      << child.err();
  EXPECT_NE(child.err().find("The resume log holds every product created (4 left unfinished; the "
                             "next run settles them); to continue, run the same command again"),
            std::string::npos)
      << child.err();
  std::map<std::string, int> outcomes;
  std::istringstream lines(read_file(report));
  for (std::string line; std::getline(lines, line);) ++outcomes[json::parse(line)["outcome"]];
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"not-sent", 4}, {"unknown", 4}}));
  const json log = json::parse(read_file(u.log));
  std::size_t unfinished = 0;
  for (const auto& id : log["unfinished"]) unfinished += id.is_null();
  EXPECT_EQ(unfinished, 4u);
}

// The progress line says what the run did: a plan looks products up, an update run counts what
// it created, updated and found unchanged; neither says it posted or skipped them.
TEST(ProgressLine, FitsTheRun) {
  Upload u("sku,name,price\nA1,Chair,10\nA2,Lamp,7\nN1,New,1\n");
  u.service.sandbox().seed_product({{"sku", "A1"}, {"name", "Chair"}, {"price", "10"}});
  u.service.sandbox().seed_product({{"sku", "A2"}, {"name", "Lamp"}, {"price", "5"}});
  RunResult plan = u.run("", {"--existing", "update", "--plan"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("\nLooked up 3 of 3 products ("), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("/s), 1 to create, 1 to update, 1 unchanged, "), std::string::npos)
      << plan.out;
  RunResult update = u.run("", {"--existing", "update"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_NE(update.out.find("\nProcessed 3 of 3 products ("), std::string::npos) << update.out;
  EXPECT_NE(update.out.find("/s), 1 created, 1 updated, 1 unchanged, "), std::string::npos)
      << update.out;
  EXPECT_EQ((plan.out + update.out).find("Posted"), std::string::npos);
}

// A service that never stops asking to wait did not judge the row: the hint is to try later or
// with fewer requests at once, not to correct the row.
TEST(RetryAfter, ThatNeverEndsSaysToTryLater) {
  morv::sandbox::Config config;
  config.throttle_skus = {"S2"};
  Upload u("sku,name\nS1,a\nS2,b\nS3,c\n", config);
  RunResult r = u.run();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("The service asked again and again to wait at row 2 (HTTP 429): try again "
                       "later, or with a lower --jobs; the resume log holds every product "
                       "created, so the next run continues after them."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("correct it in"), std::string::npos) << r.err;
}

// A settled log names no service: continued against another one it would leave out every row
// it lists. Two lookups (its first and last SKUs in the file) show it is not that service's,
// and nothing is sent; against its own service the run goes on as always.
TEST(SettledLog, AgainstAnotherServiceStopsBeforeAnyWrite) {
  Upload u("sku,name\nA1,Chair\nA2,Lamp\nA3,Desk\n");
  ASSERT_EQ(u.run().status, 0);
  write_file(u.csv, "sku,name\nA1,Chair\nA2,Lamp\nA3,Desk\nA4,Shelf\n");
  StartedSandbox other;
  RunResult r = run_program(
      TOOL, {u.csv, "--server", other.url(), "--token", TOKEN, "--if-log-exists", "continue"}, "",
      "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("The resume log " + u.log +
                       " lists products of this file (SKUs A1 and "
                       "A3), but " +
                       other.url() +
                       " has none of them: the log belongs to another "
                       "service, and nothing was sent. Use another --logfile for this service, "
                       "or --if-log-exists restart to start the log afresh.\n"),
            std::string::npos)
      << r.err;
  std::vector<std::string> sent;
  for (const auto& request : other.sandbox().requests()) sent.push_back(request.target);
  EXPECT_EQ(sent, (std::vector<std::string>{"/api/v2/auth/me/", "/api/v2/products/?sku=A1",
                                            "/api/v2/products/?sku=A3"}));
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2", "A3"]})");

  RunResult own = u.run("", {"--if-log-exists", "continue"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2", "A3", "A4"]})");
}

}  // namespace
}  // namespace morv::testing
