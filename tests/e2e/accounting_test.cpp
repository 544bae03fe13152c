// Every product accounted for: a create whose answer was lost is never sent again behind the
// tool's back, a logged id is checked before extra content goes to it, and however a run ends,
// its counts add up to the rows of the file everywhere they are shown.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

using nlohmann::json;

std::string rows(int count, int first = 1) {
  std::string csv = "sku,name,kiv:custom\n";
  for (int i = first; i < first + count; ++i) {
    csv += "S" + std::to_string(i) + ",Item " + std::to_string(i) + ",x" + std::to_string(i) + "\n";
  }
  return csv;
}

// SKU -> product, asserting that no SKU is there twice.
std::map<std::string, json> holdings(Upload& u) {
  std::map<std::string, json> held;
  for (const auto& product : u.service.sandbox().products()) {
    EXPECT_TRUE(held.emplace(product["sku"].get<std::string>(), product).second)
        << "created twice: " << product["sku"];
  }
  return held;
}

// The service carries out a create and closes the kept-alive connection without answering.
// libcurl would send the same POST again on a new connection, get the duplicate refusal, and the
// product would be reported as existing, never logged, its extra content never sent. Instead the
// run ends with the product unfinished, and a continuing run claims it.
TEST(LostCreateAnswer, IsNotSentAgainAndTheNextRunClaimsIt) {
  struct Case {
    const char* jobs;
    long lost;  // the create request whose answer is lost, from 1
  } cases[] = {{"1", 1}, {"1", 2}, {"4", 5}, {"16", 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("--jobs ") + c.jobs + ", create " + std::to_string(c.lost));
    morv::sandbox::Config config;
    config.lose_create_answer = {c.lost};
    Upload u(rows(40), config);
    RunResult first = u.run("", {"--jobs", c.jobs});
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(first.err.find("already exists"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("the connection closed before the answer came; the request may have "
                             "been carried out, so it is not sent again"),
              std::string::npos)
        << first.err;
    const json log = json::parse(read_file(u.log));
    ASSERT_TRUE(log.contains("unfinished")) << log.dump();
    std::size_t unknown = 0;
    for (const auto& [sku, id] : log["unfinished"].items()) unknown += id.is_null();
    EXPECT_GE(unknown, 1u);

    RunResult again = u.run("r\n", {"--jobs", c.jobs});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("already exists"), std::string::npos) << again.err;
    auto held = holdings(u);
    ASSERT_EQ(held.size(), 40u);
    for (const auto& [sku, product] : held) {
      EXPECT_EQ(product["kiv_data"], json({{"custom", "x" + sku.substr(1)}})) << sku;
    }
    const json done = json::parse(read_file(u.log));
    EXPECT_EQ(done["posted_skus"].size(), 40u);
    EXPECT_FALSE(done.contains("unfinished"));
  }
}

// A service that stores what it is given in its own form (a price as a number, texts trimmed)
// still shows a lost create as ours: the next run claims it instead of skipping it as existing,
// records it and delivers its extra content.
TEST(LostCreateAnswer, IsClaimedFromAServiceThatStoresValuesInItsOwnForm) {
  struct Case {
    const char* what;
    bool numeric_price;
    bool trim;
  } cases[] = {{"prices held as numbers", true, false}, {"texts trimmed", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morv::sandbox::Config config;
    config.lose_create_answer = {2};
    if (c.numeric_price) config.numeric_members = {"price"};
    config.trim_texts = c.trim;
    Upload u("sku,name,price,kiv:custom\nS1,Chair ,3.50,x1\nS2,\tLamp,12.00,x2\nS3,Desk,0.10,x3\n",
             config);
    RunResult first = u.run();
    EXPECT_EQ(first.status, 1) << first.err;
    RunResult again = u.run("r\n");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("already exists"), std::string::npos) << again.err;
    auto held = holdings(u);
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(held["S2"]["kiv_data"], json({{"custom", "x2"}}));
    const json log = json::parse(read_file(u.log));
    EXPECT_EQ(log["posted_skus"].size(), 3u) << log.dump();
    EXPECT_FALSE(log.contains("unfinished")) << log.dump();
  }
}

// A slow service commits a killed run's create only after the next run's lookup found nothing:
// the row is sent again, refused as a duplicate, looked up once more and claimed, not reported
// as existing with its extra content never sent.
TEST(LostCreateAnswer, CreateCommittedAfterTheLookupIsClaimed) {
  morv::sandbox::Config config;
  config.create_latency_ms = 1500;
  Upload u(rows(2), config);
  {
    Subprocess killed(TOOL, {u.args({"--jobs", "2"}), "", {{"NO_COLOR", "1"}}});
    killed.close_stdin();
    ASSERT_TRUE(wait_until([&] { return u.creates().size() >= 2; }));
    killed.send_signal(SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  EXPECT_TRUE(u.service.sandbox().products().empty()) << "not yet carried out";
  EXPECT_EQ(json::parse(read_file(u.log))["unfinished"],
            json::parse(R"({"S1": null, "S2": null})"));
  RunResult again = u.run("r\n", {"--jobs", "2"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_NE(again.out.find("2 products left unfinished by an earlier run were finished."),
            std::string::npos)
      << again.out;
  auto held = holdings(u);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held["S1"]["kiv_data"], json({{"custom", "x1"}}));
  EXPECT_EQ(held["S2"]["kiv_data"], json({{"custom", "x2"}}));
  const json log = json::parse(read_file(u.log));
  EXPECT_EQ(std::set<std::string>(log["posted_skus"].begin(), log["posted_skus"].end()),
            (std::set<std::string>{"S1", "S2"}));
  EXPECT_FALSE(log.contains("unfinished"));
}

// A logged id is used only while the service still shows it for the SKU: another product's id
// (a log continued against the wrong data, or edited by hand) never gets this row's content, and
// an id the service no longer has does not stop every later run.
TEST(PendingExtraContent, GoesOnlyToTheIdTheServiceShowsForTheSku) {
  morv::sandbox::Config config;
  config.existing_skus = {"OTHER", "A1", "X6"};  // ids 1, 2 and 3
  Upload u("sku,name,kiv:custom\nX6,Chair,mine\nA1,Table,ours\nGONE,Lamp,lost\n", config);
  std::ofstream(u.log) << R"({"posted_skus": ["X6", "A1", "GONE"], )"
                       << R"("unfinished": {"X6": 1, "A1": 2, "GONE": 4}})";
  const std::string report = u.dir.file("report.jsonl");
  RunResult r = u.run("r\n", {"--report", report});
  EXPECT_EQ(r.status, 1) << r.err;
  auto held = holdings(u);
  EXPECT_TRUE(held["OTHER"]["kiv_data"].is_null()) << "another product's content replaced";
  EXPECT_TRUE(held["X6"]["kiv_data"].is_null());
  EXPECT_EQ(held["A1"]["kiv_data"], json({{"custom", "ours"}}));
  EXPECT_NE(r.err.find("Row 1, SKU X6: the service's product with this SKU has id 3, not the "
                       "logged id 1; its extra content was not delivered."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Row 3, SKU GONE: the service has no product with this SKU any more (the "
                       "logged id was 4); its extra content was not delivered."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["X6", "A1", "GONE"]})");
  // The next run has nothing left to do.
  RunResult again = u.run("r\n");
  EXPECT_EQ(again.status, 0) << again.err;
  std::map<std::string, std::string> outcome;
  std::ifstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const json row = json::parse(line);
    outcome[row["sku"]] = row["outcome"];
  }
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                         {"X6", "failed"}, {"A1", "created"}, {"GONE", "failed"}}));
}

// What the report says of each row, counted by outcome.
std::map<std::string, std::size_t> report_counts(const std::string& path, std::size_t& lines) {
  std::map<std::string, std::size_t> counts;
  std::ifstream in(path);
  lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    ++counts[json::parse(line)["outcome"].get<std::string>()];
  }
  return counts;
}

// The numbers of the line that ends a stopped run, or of the summary of a completed one.
std::map<std::string, std::size_t> shown_counts(const std::string& out, const std::string& err) {
  std::map<std::string, std::size_t> shown;
  std::smatch m;
  static const std::regex ending(
      R"((?:Interrupted|Stopped): (\d+) products created(?:, (\d+) finished from an earlier run)?, (\d+) skipped, (\d+) failed, (\d+) not sent(?:, (\d+) unknown)?(?:, (\d+) updated, (\d+) unchanged, (\d+) not found)?(?:, (\d+) left out by the resume log)? in )");
  if (std::regex_search(err, m, ending)) {
    shown["created"] = std::stoul(m.str(1));
    shown["recovered"] = m[2].matched ? std::stoul(m.str(2)) : 0;
    shown["exists"] = std::stoul(m.str(3));
    shown["failed"] = std::stoul(m.str(4));
    shown["not-sent"] = std::stoul(m.str(5));
    shown["unknown"] = m[6].matched ? std::stoul(m.str(6)) : 0;
    shown["updated"] = m[7].matched ? std::stoul(m.str(7)) : 0;
    shown["unchanged"] = m[8].matched ? std::stoul(m.str(8)) : 0;
    shown["not-found"] = m[9].matched ? std::stoul(m.str(9)) : 0;
    shown["logged"] = m[10].matched ? std::stoul(m.str(10)) : 0;
    return shown;
  }
  auto number = [](const std::string& text, const std::string& pattern) -> std::size_t {
    std::smatch found;
    return std::regex_search(text, found, std::regex(pattern)) ? std::stoul(found.str(1)) : 0;
  };
  shown["created"] = number(out, R"((\d+) Products where created on the system\.)");
  shown["recovered"] = number(out, R"((\d+) products left unfinished by an earlier run)");
  shown["exists"] = number(err, R"((\d+) Products where skipped because the SKU already exists)");
  shown["failed"] = number(err, R"((\d+) Products failed: )");
  shown["not-sent"] = number(err, R"((\d+) Products were not finished: )");
  shown["logged"] = number(out, R"((\d+) rows? (?:is|are) left out because the resume log)");
  shown["updated"] = number(out, R"((\d+) Products were updated, )");
  shown["unchanged"] = number(out, R"(Products were updated, (\d+) were unchanged)");
  shown["not-found"] = number(out, R"(were unchanged, (\d+) were not found on the system)");
  return shown;
}

// The progress display's last plain line, "VERB DONE of TOTAL products (R/s), N TALLY, ..., T":
// DONE under "done" and each tally under its name.
std::map<std::string, std::size_t> last_progress(const std::string& out) {
  static const std::regex line(
      R"((?:Posted|Processed|Looked up) (\d+) of \d+ products \(\d+/s\), ((?:\d+ [a-z ]+, )*))");
  static const std::regex tally(R"((\d+) ([a-z ]+), )");
  std::map<std::string, std::size_t> last;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    last = {{"done", std::stoul((*it)[1])}};
    const std::string tallies = (*it)[2];
    for (auto t = std::sregex_iterator(tallies.begin(), tallies.end(), tally);
         t != std::sregex_iterator(); ++t) {
      last[(*t)[2]] = std::stoul((*t)[1]);
    }
  }
  return last;
}

// However a run ends, created + existing + recovered + failed + not sent + left out = the rows
// of the file, in the report, the closing lines and the progress display alike; --failed-rows
// never lists a row whose SKU the log holds.
TEST(Counts, AddUpHoweverTheRunEnds) {
  enum class Ending {
    done,
    keep_going,
    refusal,
    server_error,
    kiv_error,
    interrupt,
    second,
    term,
    update_done,       // --existing update
    update_interrupt,  // --existing update --missing skip, then Ctrl-C
  };
  const Ending endings[] = {
      Ending::done,        Ending::keep_going,      Ending::refusal, Ending::server_error,
      Ending::kiv_error,   Ending::interrupt,       Ending::second,  Ending::term,
      Ending::update_done, Ending::update_interrupt};
  std::mt19937_64 rng(std::random_device{}());
  for (Ending ending : endings) {
    for (const char* jobs : {"1", "16"}) {
      const int count = 20 + static_cast<int>(rng() % 30);
      const std::uint64_t seed = rng();
      SCOPED_TRACE("ending " + std::to_string(static_cast<int>(ending)) + ", --jobs " + jobs +
                   ", " + std::to_string(count) + " rows, seed " + std::to_string(seed));
      std::mt19937_64 pick(seed);
      auto some = [&] { return "S" + std::to_string(1 + static_cast<int>(pick() % count)); };
      morv::sandbox::Config config;
      config.latency_ms = 2;
      config.existing_skus = {some(), some()};
      std::vector<std::string> extra{"--jobs", jobs};
      switch (ending) {
        case Ending::done:
          break;
        case Ending::keep_going:
          config.refuse_skus = {some(), some()};
          extra.push_back("--keep-going");
          break;
        case Ending::refusal:
          config.refuse_skus = {some()};
          break;
        case Ending::server_error:
          config.fail_create_after = static_cast<long>(pick() % 10);
          break;
        case Ending::kiv_error:
          config.fail_kiv_after = static_cast<long>(pick() % 10);
          break;
        case Ending::update_done:
          extra.insert(extra.end(), {"--existing", "update"});
          break;
        case Ending::update_interrupt:
          config.latency_ms = 50;
          // A lookup a row, so that the run is still sending when it is stopped.
          extra.insert(extra.end(),
                       {"--existing", "update", "--missing", "skip", "--lookup", "each"});
          break;
        default:
          config.latency_ms = 50;
          break;
      }
      Upload u(rows(count), config);
      // Some rows are in the log already: an earlier run created them on this service.
      const std::string logged_sku = some();
      if (u.service.sandbox().products().empty() ||
          std::find(config.existing_skus.begin(), config.existing_skus.end(), logged_sku) ==
              config.existing_skus.end()) {
        u.on_service({logged_sku});
      }
      std::ofstream(u.log) << R"({"posted_skus": [")" << logged_sku << R"("]})";
      const std::string report = u.dir.file("report.jsonl");
      const std::string failed_rows = u.dir.file("failed.csv");
      extra.insert(extra.end(), {"--report", report, "--failed-rows", failed_rows,
                                 "--if-log-exists", "continue"});
      RunResult r;
      if (ending == Ending::interrupt || ending == Ending::second || ending == Ending::term ||
          ending == Ending::update_interrupt) {
        Subprocess child(TOOL, {u.args(extra), "", {{"NO_COLOR", "1"}}});
        child.close_stdin();
        const std::size_t after = 2 + pick() % 15;
        ASSERT_TRUE(wait_until([&] { return u.service.sandbox().requests().size() >= after; }));
        const int sig = ending == Ending::term ? SIGTERM : SIGINT;
        child.send_signal(sig);
        if (ending == Ending::second) child.send_signal(SIGINT);
        r.status = child.wait();
        r.out = child.out();
        r.err = child.err();
        EXPECT_EQ(r.status, 128 + sig) << r.err;
      } else {
        r = u.run("", extra);
      }
      std::size_t lines = 0;
      auto reported = report_counts(report, lines);
      EXPECT_EQ(lines, static_cast<std::size_t>(count)) << "every row once in the report";
      auto shown = shown_counts(r.out, r.err);
      std::size_t sum = 0;
      for (const char* outcome : {"created", "recovered", "exists", "failed", "not-sent", "unknown",
                                  "logged", "updated", "unchanged", "not-found"}) {
        EXPECT_EQ(shown[outcome], reported[outcome]) << outcome << "\n" << r.out << r.err;
        sum += shown[outcome];
      }
      EXPECT_EQ(sum, static_cast<std::size_t>(count)) << r.out << r.err;
      // The progress display counts every row sent, in the run's own words.
      auto progress = last_progress(r.out);
      const bool updating = ending == Ending::update_done || ending == Ending::update_interrupt;
      EXPECT_EQ(progress["done"], reported["created"] + reported["exists"] + reported["failed"] +
                                      reported["updated"] + reported["unchanged"] +
                                      reported["not-found"])
          << r.out;
      if (updating) {
        EXPECT_EQ(progress["created"], reported["created"]) << r.out;
        EXPECT_EQ(progress["updated"], reported["updated"]) << r.out;
        EXPECT_EQ(progress["unchanged"], reported["unchanged"]) << r.out;
        EXPECT_EQ(progress["not found"], reported["not-found"]) << r.out;
        EXPECT_EQ(progress.count("skipped"), 0u) << r.out;
      } else {
        EXPECT_EQ(progress["skipped"], reported["exists"]) << r.out;
      }

      // --failed-rows: the rows not created whose SKU the log does not hold (a skipping run),
      // nothing else.
      std::set<std::string> logged;
      const json log = json::parse(read_file(u.log));
      for (const auto& sku : log["posted_skus"]) logged.insert(sku.get<std::string>());
      std::set<std::string> expected;
      std::ifstream lines_in(report);
      for (std::string line; std::getline(lines_in, line);) {
        const json row = json::parse(line);
        const std::string outcome = row["outcome"];
        // An update run compares logged rows too: one not done is listed like any other.
        if ((outcome == "failed" || outcome == "not-sent" || outcome == "unknown") &&
            (updating || logged.count(row["sku"].get<std::string>()) == 0)) {
          expected.insert(row["sku"].get<std::string>());
        }
      }
      std::set<std::string> listed;
      if (file_exists(failed_rows)) {
        std::istringstream text(read_file(failed_rows));
        std::string line;
        std::getline(text, line);  // the header
        while (std::getline(text, line)) listed.insert(line.substr(0, line.find(',')));
      }
      EXPECT_EQ(listed, expected);
    }
  }
}

// A refusal that ends the run names its row and SKU, and the way on is to correct that row (or
// to go past such rows), not to run the same command again.
TEST(Counts, ARefusalThatEndsTheRunNamesItsRow) {
  morv::sandbox::Config config;
  config.existing_skus = {"S2"};
  config.refuse_skus = {"S6"};
  Upload u(rows(10), config);
  RunResult r = u.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Row 6, SKU S6: POST /api/v2/products/ failed with HTTP 400: "
                       "{\"name\":[\"This product cannot be created.\"]}\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Stopped: 4 products created, 1 skipped, 1 failed, 4 not sent in "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("The service refused row 6: correct it in " + u.csv +
                       " (or add --keep-going to count such rows as failed and go on)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("run the same command again"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace morv::testing
