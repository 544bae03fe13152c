// Stop requests against whole runs of the built binary: Ctrl-C and SIGTERM during the upload and
// the login, a stalled request after the first stop, and a connection the service closed while
// the run waited at the question.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sandbox_fixture.h"
#include "scratch.h"
#include "subprocess.h"
#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

using nlohmann::json;

TEST(UploadSignals, InterruptedRunThenRerunCreatesEachProductOnce) {
  std::string csv = "sku,name\n";
  for (int i = 1; i <= 40; ++i)
    csv += "S" + std::to_string(i) + ",Item " + std::to_string(i) + "\n";
  morv::sandbox::Config config;
  config.latency_ms = 50;
  Upload u(csv, config);

  Subprocess child(TOOL, {u.args(), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  ASSERT_TRUE(wait_until([&] { return u.creates().size() >= 5; }));
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 130);
  EXPECT_NE(child.err().find("Interrupted: "), std::string::npos) << child.err();

  json logged = json::parse(read_file(u.log));
  std::size_t created_before = u.service.sandbox().products().size();
  EXPECT_EQ(logged["posted_skus"].size(), created_before) << "every created product is logged";
  EXPECT_LT(created_before, 40u);

  RunResult again = u.run("r\n");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  auto products = u.service.sandbox().products();
  ASSERT_EQ(products.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(products[i]["sku"], "S" + std::to_string(i + 1));
  EXPECT_EQ(json::parse(read_file(u.log))["posted_skus"].size(), 40u);
}

TEST(UploadSignals, TerminateDuringTheLoginEndsWith143) {
  morv::sandbox::Config config;
  config.latency_ms = 30000;
  Upload u("sku,name\nA1,Chair\n", config);
  Subprocess child(TOOL, {u.args(), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  ASSERT_TRUE(wait_until([&] { return !u.service.sandbox().requests().empty(); }));
  auto sent = std::chrono::steady_clock::now();
  child.send_signal(SIGTERM);
  EXPECT_EQ(child.wait(), 143);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(15))
      << "the request in flight is abandoned, not waited for";
  EXPECT_EQ(child.err(), "Interrupted.\n");
  EXPECT_FALSE(file_exists(u.log));
}

// A service that never answers: the first Ctrl-C is acknowledged at once, the second abandons
// the request still in flight, and the log keeps the product as unfinished. (That the stop grace
// abandons it by itself after ten seconds is shown by the loop's own test, in simulated time.)
TEST(UploadSignals, StalledRequestAfterAFirstInterruptIsLeftUnfinished) {
  morv::sandbox::Config slow;
  slow.latency_ms = 500;  // the first create is still on its way when the service stops answering
  Upload u("sku,name\nA1,Chair\nA2,Table\n", slow);
  Subprocess child(TOOL, {u.args(), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  // Once the login is done, the service stops answering: a create is held.
  ASSERT_TRUE(child.wait_for_output("Posting 2 products\n", std::chrono::seconds(30)));
  u.service.sandbox().hold_responses();
  ASSERT_TRUE(u.service.sandbox().wait_for_in_flight(1, std::chrono::seconds(30)));
  child.send_signal(SIGINT);
  ASSERT_TRUE(child.wait_for_output(
      "Stopping after the product in flight; press Ctrl-C again to stop now.\n",
      std::chrono::seconds(5), true));
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 130);
  u.service.sandbox().release_responses();
  EXPECT_NE(child.err().find("Interrupted: "), std::string::npos) << child.err();
  // The held create may be A1's, or A2's after A1 went through before the hold.
  const json log = json::parse(read_file(u.log));
  const std::size_t created = log["posted_skus"].size();
  ASSERT_LE(created, 1u);
  const std::string held = created == 0 ? "A1" : "A2";
  EXPECT_EQ(log["unfinished"], json({{held, nullptr}}));
}

TEST(UploadSignals, ConnectionClosedWhileWaitingAtTheQuestion) {
  morv::sandbox::Config config;
  config.idle_timeout_s = 1;
  Upload u("sku,name\nA1,Chair\nA2,Table\n", config);
  std::ofstream(u.log, std::ios::binary) << R"({"posted_skus": []})";
  Subprocess child(TOOL, {u.args(), "", {{"NO_COLOR", "1"}}});
  ASSERT_TRUE(child.wait_for_output("What would you like to do?: ", std::chrono::seconds(20)));
  // The service closes the login's connection once it has been idle for a second.
  ASSERT_TRUE(wait_until([&] { return u.service.sandbox().closed_connections() >= 1; }));
  child.write_stdin("r\n");
  child.close_stdin();
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.err(), "");
  EXPECT_EQ(u.creates().size(), 2u);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2"]})");
}

}  // namespace
}  // namespace morv::testing
