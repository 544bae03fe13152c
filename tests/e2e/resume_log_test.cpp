// What the resume log promises across runs: one run per log, whatever path a second run takes
// to it and whenever it comes; the first run's records complete; the lock gone with a killed
// run; and a log's unfinished products kept for the service they belong to.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string rows(int count) {
  std::string csv = "sku,name\n";
  for (int i = 1; i <= count; ++i)
    csv += "P" + std::to_string(i) + ",Item " + std::to_string(i) + "\n";
  return csv;
}

std::string in_use(const std::string& path, pid_t pid) {
  return "Logfile " + path + " is in use by another run (process " + std::to_string(pid) +
         "); wait for it to end, or choose another --logfile.\n";
}

std::vector<std::string> folder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t creates(Upload& u) { return u.creates().size(); }

// A second run stops at once with status 1, naming the log and the first run's process,
// while the first one waits at the log question: through the same path, a link, a relative
// path. --check only reads the log and goes on. The first run then ends as it would have.
TEST(OneRunPerLog, SecondRunWhileTheFirstWaitsAtTheQuestion) {
  Upload u("sku,name\nA1,Chair\nA2,Table\n");
  u.on_service({"A1"});
  write_file(u.log, R"({"posted_skus": ["A1"]})");
  const std::string link = u.dir.file("link.log");
  ASSERT_EQ(::symlink("items.csv.log", link.c_str()), 0);
  Subprocess first(TOOL, {u.args(), "", {{"NO_COLOR", "1"}}});
  ASSERT_TRUE(first.wait_for_output("What would you like to do?: ", std::chrono::seconds(20)));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string cwd;
    std::string named;
  } cases[] = {
      {"the same command", u.args(), "", u.log},
      {"through a link", u.args({"--logfile", link}), "", link},
      {"through a relative path", u.args({"--logfile", "items.csv.log"}), u.dir.path(),
       "items.csv.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult second = run_program(TOOL, c.args, "r\n", c.cwd, {{"NO_COLOR", "1"}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, in_use(c.named, first.pid()));
    EXPECT_EQ(second.out, "") << "stopped before anything is shown";
  }
  RunResult check = run_program(TOOL, {u.csv, "--check"}, "", "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("Rows already in the resume log: 1\n"), std::string::npos);

  first.write_stdin("r\n");
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0) << first.err();
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2"]})");
  EXPECT_EQ(creates(u), 1u);
  EXPECT_EQ(folder(u.dir.path()),
            (std::vector<std::string>{"items.csv", "items.csv.log", "link.log"}))
      << "no lock file, no temporary left";
}

// Mid-upload (the service slow to answer): the log the first run made is locked; a SIGKILL
// frees it, and the next run finishes the upload.
TEST(OneRunPerLog, SecondRunMidUploadAndAfterAKill) {
  sandbox::Config config;
  config.latency_ms = 300;
  Upload u(rows(8), config);
  Subprocess first(TOOL, {u.args(), "", {{"NO_COLOR", "1"}}});
  first.close_stdin();
  ASSERT_TRUE(wait_until([&] { return creates(u) >= 2; }));
  RunResult second = u.run("r\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, in_use(u.log, first.pid()));

  first.send_signal(SIGKILL);
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  RunResult after = u.run("r\n");
  ASSERT_EQ(after.status, 0) << after.err;
  const json log = json::parse(read_file(u.log));
  std::set<std::string> logged;
  for (const auto& sku : log["posted_skus"]) logged.insert(sku.get<std::string>());
  EXPECT_EQ(logged.size(), 8u);
  EXPECT_EQ(u.service.sandbox().products().size(), 8u);
}

// Two runs started together on one log that is not there yet: one of them does the upload and
// the other stops, at once or at its first write, never writing over it. Every product created
// is in the log.
TEST(OneRunPerLog, TwoRunsAtOnceLoseNoRecord) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    sandbox::Config config;
    config.latency_ms = 1;
    Upload u(rows(300), config);
    Subprocess a(TOOL, {u.args({"--jobs", "4"}), "", {{"NO_COLOR", "1"}}});
    Subprocess b(TOOL, {u.args({"--jobs", "4"}), "", {{"NO_COLOR", "1"}}});
    a.close_stdin();
    b.close_stdin();
    const int status_a = a.wait(std::chrono::minutes(2));
    const int status_b = b.wait(std::chrono::minutes(2));
    EXPECT_EQ(std::min(status_a, status_b), 0) << a.err() << b.err();
    EXPECT_EQ(std::max(status_a, status_b), 1) << a.err() << b.err();
    // Stopped at once or at its first write, naming the log (or, started after the other had
    // ended, at the log question without an answer): never having sent a product.
    const Subprocess& loser = status_a == 1 ? a : b;
    EXPECT_TRUE(loser.err().find("Logfile " + u.log) != std::string::npos ||
                loser.out().find("LOG FILE EXISTS") != std::string::npos)
        << loser.err();
    EXPECT_EQ(creates(u), 300u) << "every product sent once";
    const json log = json::parse(read_file(u.log));
    std::set<std::string> logged;
    for (const auto& sku : log["posted_skus"]) {
      EXPECT_TRUE(logged.insert(sku.get<std::string>()).second) << "logged twice: " << sku;
    }
    std::set<std::string> created;
    for (const auto& product : u.service.sandbox().products()) created.insert(product["sku"]);
    EXPECT_EQ(created.size(), 300u);
    EXPECT_EQ(logged, created);
    EXPECT_EQ(folder(u.dir.path()), (std::vector<std::string>{"items.csv", "items.csv.log"}));
  }
}

TEST(OneRunPerLog, LogPathThatLeadsNowhereIsRefused) {
  Upload u("sku,name\nA1,Chair\n");
  ASSERT_EQ(::symlink("loop.log", u.log.c_str()), 0);
  ASSERT_EQ(::symlink("items.csv.log", u.dir.file("loop.log").c_str()), 0);
  RunResult r = u.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Logfile " + u.log +
                       " is a symbolic link that leads nowhere: its links form a loop (or a chain "
                       "too long to follow). Choose another --logfile.\n");
  EXPECT_TRUE(fs::is_symlink(u.log)) << "not replaced by a file";
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

// A log left with unfinished products names their service; continuing it against another one
// stops before any product is sent, and against its own it goes on.
TEST(LogOfAService, UnfinishedProductsAreFinishedOnlyOnTheirService) {
  sandbox::Config config;
  config.fail_create_after = 1;
  Upload u("sku,name\nA1,Chair\nA2,Table\n", config);
  RunResult first = u.run();
  ASSERT_EQ(first.status, 1);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1"], "unfinished": {"A2": null}, )"
                              R"("server": ")" +
                                  u.service.url() + R"("})");

  StartedSandbox other;
  RunResult elsewhere = run_program(TOOL, {u.csv, "--server", other.url(), "--token", TOKEN}, "r\n",
                                    "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_NE(elsewhere.err.find("Logfile " + u.log + " holds products left unfinished on " +
                               u.service.url() + ", but this run uses " + other.url() +
                               "; nothing was sent."),
            std::string::npos)
      << elsewhere.err;
  for (const auto& q : other.sandbox().requests()) EXPECT_NE(q.method, "POST") << q.path;

  RunResult restart = run_program(
      TOOL, {u.csv, "--server", other.url(), "--token", TOKEN, "--if-log-exists", "restart"}, "",
      "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(restart.status, 0) << restart.err;
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2"]})");
}

}  // namespace
}  // namespace morv::testing
