// Undo a run at a time: each weekly run undone in turn, an undo that stopped half way finished by
// the next one, a run made after an undo undone on its own, and a create whose answer was lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

using nlohmann::json;

// The products A1..A3 at `price`, each with extra content {"custom": "old"}.
void seed_three(Upload& u) {
  for (const char* sku : {"A1", "A2", "A3"}) {
    u.service.sandbox().seed_product(
        {{"sku", sku}, {"name", "n"}, {"price", "10"}, {"kiv_data", {{"custom", "old"}}}});
  }
}

// A file that sets every product's price and extra content.
void prices(Upload& u, const std::string& price, const std::string& custom) {
  write_file(u.csv, "sku,name,price,kiv:custom\nA1,n," + price + "," + custom + "\nA2,n," + price +
                        "," + custom + "\nA3,n," + price + "," + custom + "\n");
}

// SKU -> "price/custom" as the service holds it.
std::map<std::string, std::string> held(Upload& u) {
  std::map<std::string, std::string> found;
  for (const auto& product : u.service.sandbox().products()) {
    const json kiv = product["kiv_data"];
    found[product["sku"].get<std::string>()] =
        product["price"].get<std::string>() + "/" +
        (kiv.is_object() && kiv.contains("custom") ? kiv["custom"].get<std::string>() : "-");
  }
  return found;
}

std::map<std::string, std::string> all_at(const std::string& state) {
  return {{"A1", state}, {"A2", state}, {"A3", state}};
}

RunResult undo(Upload& u, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      "--undo", u.log + ".journal", "--server", u.service.url(), "--token", TOKEN, "--yes"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program(TOOL, args, "", "", {{"NO_COLOR", "1"}});
}

std::size_t writes_since(Upload& u, std::size_t from) {
  std::size_t writes = 0;
  const auto requests = u.service.sandbox().requests();
  for (std::size_t i = from; i < requests.size(); ++i) writes += requests[i].method != "GET";
  return writes;
}

// A restore is two requests, the members then the extra content: when the second is lost, the
// product holds its old members and the new extra content, and the next undo puts back what is
// left instead of calling it changed by somebody else.
TEST(UndoRuns, ALostRestoreOfExtraContentIsFinishedByTheNextUndo) {
  Upload u("");
  seed_three(u);
  prices(u, "12", "new");
  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);
  ASSERT_EQ(held(u), all_at("12/new"));

  u.service.sandbox().fail_next_kivs(1);
  RunResult stopped = undo(u);
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("Run the same undo again to finish it"), std::string::npos)
      << stopped.err;
  EXPECT_EQ(held(u)["A1"], "10/new");

  RunResult again = undo(u);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.err.find("changed since by somebody else:"), std::string::npos) << again.err;
  EXPECT_EQ(held(u), all_at("10/old"));

  const std::size_t before = u.service.sandbox().requests().size();
  RunResult third = undo(u);
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out.find("Every run of journal " + u.log +
                           ".journal is undone already: there is nothing to undo.\n"),
            std::string::npos)
      << third.out;
  EXPECT_EQ(u.service.sandbox().requests().size(), before) << "not even a login";
}

// A journal is a stack of runs: two weekly runs are undone one at a time, each back to the
// week before it; a run made after an undo is undone on its own, without a conflict.
TEST(UndoRuns, EachUndoTakesTheLatestRunNotYetUndone) {
  Upload u("");
  seed_three(u);
  prices(u, "11", "week1");
  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);
  prices(u, "12", "week2");
  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);

  RunResult list = run_program(TOOL, {"--undo", u.log + ".journal", "--list"}, "", "", {});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::regex run_line(R"(([0-9a-f]{8})  \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ  )" +
                            u.service.url() + R"(  3 updated, 0 created  not undone\n)");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(list.out.begin(), list.out.end(), run_line);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  ASSERT_EQ(ids.size(), 2u) << list.out;

  ASSERT_EQ(undo(u).status, 0);
  EXPECT_EQ(held(u), all_at("11/week1")) << "the second week undone";
  ASSERT_EQ(undo(u).status, 0);
  EXPECT_EQ(held(u), all_at("10/old")) << "then the first";

  // Undo, run, undo: the new run is undone on its own.
  prices(u, "13", "week3");
  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);
  RunResult third = undo(u);
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_EQ(held(u), all_at("10/old"));

  // A run named by its id is undone whatever came after it; redone, --all takes every run left.
  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);  // week 3 again
  RunResult named = undo(u, {"--run", ids[0]});
  EXPECT_NE(named.out.find("Undoing run " + ids[0] + " of "), std::string::npos) << named.out;
  RunResult listed = run_program(TOOL, {"--undo", u.log + ".journal", "--list"}, "", "", {});
  EXPECT_NE(listed.out.find(ids[0] + "  "), std::string::npos);
  const std::size_t before = u.service.sandbox().requests().size();
  RunResult all = undo(u, {"--all"});
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(held(u), all_at("10/old"));
  EXPECT_GT(writes_since(u, before), 0u);
}

// A create of an update run whose answer was lost is journaled before it went: undo, without the
// run being finished first, finds the product by its SKU and deletes it, since it holds what the
// run sent; the updated products are put back.
TEST(UndoRuns, ACreateWhoseAnswerWasLostIsUndone) {
  morv::sandbox::Config config;
  config.lose_create_answer = {1};
  Upload u("", config);
  seed_three(u);
  write_file(u.csv,
             "sku,name,price,kiv:custom\nA1,n,12,new\nN1,New,5,x\nA2,n,12,new\nA3,n,12,new\n");
  RunResult lost = u.run("", {"--existing", "update"});
  EXPECT_EQ(lost.status, 1) << lost.err;
  ASSERT_EQ(held(u).count("N1"), 1u) << "created, though its answer was lost";

  RunResult undone = undo(u, {"--jobs", "4"});
  ASSERT_EQ(undone.status, 0) << undone.out << undone.err;
  std::map<std::string, std::string> now = held(u);
  EXPECT_EQ(now.count("N1"), 0u) << "deleted";
  EXPECT_EQ(now["A1"], "10/old");
  const json log = json::parse(read_file(u.log));
  EXPECT_EQ(log["posted_skus"], json::array());
}

// Without --server (or a profile's) an undo logs in to the service of the run it undoes, says so
// in its settings, and warns when others may write the journal that chose it.
TEST(UndoRuns, TakeTheServiceFromTheJournal) {
  Upload u("");
  seed_three(u);
  prices(u, "12", "new");
  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);
  const std::string journal = u.log + ".journal";
  RunResult r = run_program(TOOL, {"--undo", journal, "--token", TOKEN, "--yes"}, "", "",
                            {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\tServer               " + u.service.url() + " (from the journal)\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_EQ(held(u), all_at("10/old"));

  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);
  ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
  RunResult warned = run_program(TOOL, {"--undo", journal, "--token", TOKEN, "--yes"}, "", "",
                                 {{"NO_COLOR", "1"}});
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find("Warning: " + journal +
                            " (the journal) can be changed by other users of this machine, and it "
                            "decides where the password is sent; make it yours alone: chmod go-w " +
                            journal + "\n"),
            std::string::npos)
      << warned.err;
  // Given --server, the journal chooses nothing of where the password goes.
  RunResult given = run_program(
      TOOL, {"--undo", journal, "--server", u.service.url(), "--token", TOKEN, "--yes", "--plan"},
      "", "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(given.err.find("Warning"), std::string::npos) << given.err;
}

}  // namespace
}  // namespace morv::testing
