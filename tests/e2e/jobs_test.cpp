// Several products in flight (--jobs): the same guarantees as one at a time, against the
// sandbox serving many connections.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

using nlohmann::json;

std::string rows(int count) {
  std::string csv = "sku,name,kiv:custom\n";
  for (int i = 1; i <= count; ++i) {
    csv += "S" + std::to_string(i) + ",Item " + std::to_string(i) + ",x" + std::to_string(i) + "\n";
  }
  return csv;
}

// What the service holds: SKU -> product; every SKU at most once.
std::map<std::string, json> holdings(Upload& u) {
  std::map<std::string, json> held;
  for (const auto& product : u.service.sandbox().products()) {
    EXPECT_TRUE(held.emplace(product["sku"].get<std::string>(), product).second)
        << "created twice: " << product["sku"];
  }
  return held;
}

// The log's SKUs, each at most once.
std::set<std::string> logged(Upload& u) {
  std::set<std::string> skus;
  const json log = json::parse(read_file(u.log));
  for (const auto& sku : log["posted_skus"]) {
    EXPECT_TRUE(skus.insert(sku.get<std::string>()).second) << "logged twice: " << sku;
  }
  return skus;
}

TEST(Jobs, FullRunWithDuplicatesAndExtraContent) {
  morv::sandbox::Config config;
  config.latency_ms = 5;
  config.existing_skus = {"S7", "S70", "S150"};
  Upload u(rows(200), config);
  RunResult r = u.run("", {"--jobs", "8"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto held = holdings(u);
  EXPECT_EQ(held.size(), 200u);
  std::set<std::string> created;
  for (const auto& [sku, product] : held) {
    if (sku == "S7" || sku == "S70" || sku == "S150") continue;
    created.insert(sku);
    EXPECT_EQ(product["kiv_data"], json({{"custom", "x" + sku.substr(1)}})) << sku;
  }
  EXPECT_EQ(logged(u), created);
  EXPECT_EQ(read_file(u.log).find("unfinished"), std::string::npos);
  EXPECT_NE(r.out.find("197 Products where created on the system.\n"), std::string::npos);
  EXPECT_NE(r.err.find("3 Products where skipped because the SKU already exists.\n"),
            std::string::npos);
  EXPECT_GT(u.service.sandbox().peak_in_flight(), 1);
  EXPECT_LE(u.service.sandbox().peak_in_flight(), 8);
}

// A failure mid-run: what was created before and what was in flight is recorded, nothing new
// starts, and the status is 1.
TEST(Jobs, CreateFailureMidRunRecordsWhatWasCreated) {
  morv::sandbox::Config config;
  config.latency_ms = 5;
  config.fail_create_after = 50;
  Upload u(rows(200), config);
  RunResult r = u.run("", {"--jobs", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("POST /api/v2/products/ failed with HTTP 500"), std::string::npos) << r.err;
  auto held = holdings(u);
  EXPECT_EQ(held.size(), 50u);
  std::set<std::string> created;
  for (const auto& [sku, product] : held) {
    created.insert(sku);
    EXPECT_FALSE(product["kiv_data"].is_null()) << sku << " was in flight and finished";
  }
  json log = json::parse(read_file(u.log));
  EXPECT_EQ(logged(u), created);
  const json unfinished = log.value("unfinished", json::object());
  for (const auto& [sku, id] : unfinished.items()) {
    EXPECT_TRUE(id.is_null()) << sku;
    EXPECT_EQ(created.count(sku), 0u);
  }
  EXPECT_LT(u.creates().size(), 50u + 8u + 8u) << "no new product starts after the failure";
}

// Ctrl-C while eight are in flight, then a continuing run: every product exactly once.
TEST(Jobs, InterruptThenContinueCreatesEachProductOnce) {
  morv::sandbox::Config config;
  config.latency_ms = 20;
  Upload u(rows(200), config);
  Subprocess child(TOOL, {u.args({"--jobs", "8"}), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  ASSERT_TRUE(wait_until([&] { return u.creates().size() >= 40; }));
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 130);
  EXPECT_NE(child.err().find("press Ctrl-C again to stop now."), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("Interrupted: "), std::string::npos) << child.err();
  auto before = holdings(u);
  EXPECT_LT(before.size(), 200u);
  EXPECT_EQ(logged(u).size(), before.size()) << "the products in flight finished and were logged";

  RunResult again = u.run("r\n", {"--jobs", "8"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto held = holdings(u);
  EXPECT_EQ(held.size(), 200u);
  for (const auto& [sku, product] : held) EXPECT_FALSE(product["kiv_data"].is_null()) << sku;
  EXPECT_EQ(logged(u).size(), 200u);
}

// The service takes 4 at once and answers the rest 429 with Retry-After: 1. Eight jobs still
// create everything, after one pause that holds every connection and brings the number in flight
// down. (The order of requests around pauses, over a long storm, is the loop's own test, in
// simulated time.)
TEST(Jobs, RateLimitStormIsWaitedOut) {
  morv::sandbox::Config config;
  config.latency_ms = 20;
  config.max_in_flight = 4;
  Upload u(rows(6), config);
  RunResult r = u.run("", {"--jobs", "8"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(holdings(u).size(), 6u);
  EXPECT_EQ(logged(u).size(), 6u);
  std::size_t throttled = 0;
  for (const auto& request : u.service.sandbox().requests()) throttled += request.throttled;
  EXPECT_GT(throttled, 0u);
}

}  // namespace
}  // namespace morv::testing
