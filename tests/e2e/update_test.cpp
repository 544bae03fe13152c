// Keeping a catalogue in step: existing products updated with what differs, a plan that shows
// every change first and sends nothing, and an undo that puts back what the runs changed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Products on the service before the run: SKU, name, price (and extra content).
void seed(Upload& u, const std::vector<ordered_json>& products) {
  for (const auto& product : products) u.service.sandbox().seed_product(product);
}

// SKU -> the service's product (members compared in any order).
std::map<std::string, json> holdings(Upload& u) {
  std::map<std::string, json> held;
  for (const auto& product : u.service.sandbox().products()) {
    held[product["sku"].get<std::string>()] = json::parse(product.dump());
  }
  return held;
}

std::vector<morv::sandbox::ReceivedRequest> writes(Upload& u) {
  std::vector<morv::sandbox::ReceivedRequest> found;
  for (const auto& request : u.service.sandbox().requests()) {
    if (request.method != "GET") found.push_back(request);
  }
  return found;
}

const std::string TILDES(71, '~');

// A price list (sku,price) updates the products the service has, and only their price; a SKU
// the service lacks is reported as not found; a second run finds nothing to change.
TEST(UpdateRun, PriceListUpdatesExistingProducts) {
  Upload u("sku,price\n");
  std::string csv = "sku,price\n";
  for (int i = 1; i <= 2000; ++i) {
    const std::string sku = "P" + std::to_string(i);
    u.service.sandbox().seed_product(
        {{"sku", sku}, {"name", "Item " + std::to_string(i)}, {"price", "10"}});
    csv += sku + "," + std::to_string(10 + i % 7 + 1) + ".50\n";
  }
  csv += "GONE,5\n";
  write_file(u.csv, csv);
  const std::vector<std::string> update = {"--existing", "update", "--missing",
                                           "skip",       "--jobs", "16"};
  RunResult r = u.run("", update);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(TILDES +
                       "\n0 Products where created on the system.\n2000 Products were "
                       "updated, 0 were unchanged, 1 were not found on the system.\nNot found "
                       "on the system: GONE.\n" +
                       TILDES + "\n"),
            std::string::npos)
      << r.out;
  auto held = holdings(u);
  EXPECT_EQ(held.size(), 2000u);
  EXPECT_EQ(held["P1"], json({{"id", 1},
                              {"sku", "P1"},
                              {"name", "Item 1"},
                              {"price", "12.50"},
                              {"kiv_data", nullptr}}));
  auto sent = writes(u);
  ASSERT_EQ(sent.size(), 2000u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(ordered_json::parse(request.body).size(), 1u) << request.body;
  }
  // The journal holds a header and one line per change; the log no create.
  std::istringstream journal(read_file(u.log + ".journal"));
  std::size_t lines = 0;
  for (std::string line; std::getline(journal, line);) ++lines;
  EXPECT_EQ(lines, 2001u);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": []})");

  const std::size_t before = u.service.sandbox().requests().size();
  RunResult again = u.run("", update);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("0 Products were updated, 2000 were unchanged, 1 were not found"),
            std::string::npos)
      << again.out;
  auto requests = u.service.sandbox().requests();
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].method, "GET");
  // The catalogue is read page by page: the login, a probe of its size and two pages.
  EXPECT_EQ(requests.size() - before, 4u);
  RunResult each = u.run("", {"--existing", "update", "--missing", "skip", "--lookup", "each"});
  ASSERT_EQ(each.status, 0) << each.err;
  EXPECT_NE(each.out.find("0 Products were updated, 2000 were unchanged, 1 were not found"),
            std::string::npos)
      << each.out;
  EXPECT_EQ(u.service.sandbox().requests().size() - requests.size(), 2002u)
      << "one lookup a product, and the login";
}

// The summary names the SKUs an update run did not find: the first five in file order (several
// in flight finish in any order), then how many more and where to find them.
TEST(UpdateRun, SummaryNamesTheSkusNotFound) {
  struct Case {
    int missing;
    std::string line;
  } cases[] = {
      {0, ""},
      {2, "Not found on the system: N1, N2.\n"},
      {5, "Not found on the system: N1, N2, N3, N4, N5.\n"},
      {7, "Not found on the system: N1, N2, N3, N4, N5 and 2 more; see --report.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    std::string csv = "sku,price\nP1,2\n";
    for (int i = 1; i <= c.missing; ++i) csv += "N" + std::to_string(i) + ",3\n";
    Upload u(csv);
    seed(u, {{{"sku", "P1"}, {"name", "Item"}, {"price", "1"}}});
    RunResult r = u.run("", {"--existing", "update", "--missing", "skip", "--jobs", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(TILDES +
                         "\n0 Products where created on the system.\n1 Products were "
                         "updated, 0 were unchanged, " +
                         std::to_string(c.missing) + " were not found on the system.\n" + c.line +
                         TILDES + "\n"),
              std::string::npos)
        << r.out;
  }
}

// Only what differs is sent: decimals by value, blank cells kept (or cleared), the extra
// content laid over what the service has; a product that differs in nothing gets no request.
TEST(UpdateRun, SendsOnlyWhatDiffers) {
  morv::sandbox::Config config;
  config.numeric_members = {"price"};
  Upload u(
      "sku,name,price,colour,kiv:custom,kiv:link:en\n"
      "A1,Chair,129.00,,c1,\n"
      "A2,Table,20,red,,\n"
      "A3,Lamp,30,blue,,\n"
      "N1,New,5,green,n1,l1\n",
      config);
  seed(u, {{{"sku", "A1"},
            {"name", "Chair"},
            {"price", 129},
            {"colour", "oak"},
            {"kiv_data", {{"custom", "c1"}, {"link", {{"en", "e"}}}}}},
           {{"sku", "A2"}, {"name", "Table"}, {"price", 25}, {"colour", "red"}},
           {{"sku", "A3"}, {"name", "Lamp"}, {"price", 30}, {"colour", "blue"}}});
  RunResult r = u.run("", {"--existing", "update"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = writes(u);
  std::vector<std::string> seen;
  for (const auto& request : sent)
    seen.push_back(request.method + " " + request.path + " " + request.body);
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                R"(PATCH /api/v2/products/2/ {"price":"20"})",
                R"(POST /api/v2/products/ {"sku":"N1","name":"New","price":"5","colour":"green"})",
                R"(POST /api/v2/products/4/kiv-data/ {"custom":"n1","link":{"en":"l1"}})"}));
  EXPECT_NE(r.out.find("1 Products where created on the system.\n1 Products were updated, 2 "
                       "were unchanged.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["N1"]})");

  // --blank clear: A1's empty colour now clears the service's "oak".
  RunResult clear = u.run("", {"--existing", "update", "--blank", "clear"});
  ASSERT_EQ(clear.status, 0) << clear.err;
  sent = writes(u);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].method + " " + sent[3].path + " " + sent[3].body,
            R"(PATCH /api/v2/products/1/ {"colour":""})");
  EXPECT_EQ(sent[4].method + " " + sent[4].path + " " + sent[4].body,
            R"(POST /api/v2/products/1/kiv-data/ {"custom":"c1","link":{"en":""}})");
}

// A plan looks every product up and shows each change, member by member, and sends, logs and
// journals nothing; with --report the plan is the report's lines.
TEST(UpdatePlan, ShowsEveryChangeAndSendsNothing) {
  Upload u("sku,name,price,kiv:custom\nA1,Chair,12,x\nA2,Table,20,\nN1,New,5,n\n");
  seed(u, {{{"sku", "A1"}, {"name", "Chair"}, {"price", "10"}},
           {{"sku", "A2"}, {"name", "Table"}, {"price", "20"}}});
  const std::string report = u.dir.file("plan.jsonl");
  // The arrow is the locale's: ASCII where its character set is not UTF-8.
  RunResult r;
  for (const auto& [locale, arrow] : {std::pair{"C", "->"}, std::pair{"C.UTF-8", "\u2192"}}) {
    SCOPED_TRACE(locale);
    r = run_program(TOOL, u.args({"--existing", "update", "--plan", "--report", report}), "", "",
                    {{"NO_COLOR", "1"}, {"LC_ALL", locale}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(fmt::format("update A1: price: \"10\" {} \"12\", kiv:custom: (none) {} "
                                     "\"x\"\n",
                                     arrow, arrow)),
              std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("unchanged A2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("create N1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Plan: 1 to create, 1 to update, 1 unchanged. Nothing was sent.\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(writes(u).empty());
  EXPECT_FALSE(file_exists(u.log));
  EXPECT_FALSE(file_exists(u.log + ".journal"));
  std::map<std::string, ordered_json> lines;
  std::istringstream text(read_file(report));
  for (std::string line; std::getline(text, line);) {
    ordered_json row = ordered_json::parse(line);
    lines[row["sku"].get<std::string>()] = row;
  }
  // The changes are an object of their own, not JSON inside the message.
  EXPECT_EQ(lines["A1"].dump(),
            R"({"row":1,"sku":"A1","outcome":"would-update","id":1,"status":200,"message":"",)"
            R"("changes":{"price":{"old":"10","new":"12"},"kiv:custom":{"old":null,"new":"x"}}})");
  EXPECT_EQ(lines["A2"]["outcome"], "unchanged");
  EXPECT_FALSE(lines["A2"].contains("changes"));
  EXPECT_EQ(lines["N1"]["outcome"], "would-create");

  // In a CSV report the changes' JSON text is a column of its own.
  const std::string csv_report = u.dir.file("plan.csv");
  ASSERT_EQ(u.run("", {"--existing", "update", "--plan", "--report", csv_report}).status, 0);
  EXPECT_EQ(
      read_file(csv_report),
      "row,sku,outcome,id,status,message,changes\n"
      "1,A1,would-update,1,200,,\"{\"\"price\"\":{\"\"old\"\":\"\"10\"\",\"\"new\"\":\"\"12\"\"},"
      "\"\"kiv:custom\"\":{\"\"old\"\":null,\"\"new\"\":\"\"x\"\"}}\"\n"
      "2,A2,unchanged,2,200,,\n"
      "3,N1,would-create,,200,,\n");
}

// A service that allows no updates: the first update goes alone, and its 405 stops the run
// before any other write.
TEST(UpdateRun, AServiceThatAllowsNoUpdatesStopsTheRunAtTheFirst) {
  morv::sandbox::Config config;
  config.deny_updates = true;
  std::string csv = "sku,name,price\n";
  Upload u("", config);
  for (int i = 1; i <= 20; ++i) {
    const std::string sku = "A" + std::to_string(i);
    u.service.sandbox().seed_product({{"sku", sku}, {"name", "n"}, {"price", "1"}});
    csv += sku + ",n,2\n";
  }
  write_file(u.csv, csv);
  RunResult r = u.run("", {"--existing", "update", "--jobs", "8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("The service does not allow updates: PATCH /api/v2/products/"),
            std::string::npos)
      << r.err;
  std::string sent;
  for (const auto& request : writes(u)) sent += request.method + " " + request.path + "\n";
  EXPECT_EQ(writes(u).size(), 1u) << sent << r.out << r.err;
}

TEST(UpdateRun, OptionsThatNeedAnUpdateRun) {
  Upload u("sku,name\nA1,Chair\n");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--missing", "skip"}, "--missing needs --existing update"},
      {{"--blank", "clear"}, "--blank needs --existing update"},
      {{"--journal", "j"}, "--journal needs --existing update"},
      {{"--yes"}, "--yes only answers the question of --undo, --apply or --absent delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = u.run("", c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(std::string("morv-upload: error: ") + c.message + "\n", 0), 0u) << r.err;
  }
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

// Undo puts back every product the runs changed, deletes the ones they created (which leave
// the log), leaves one changed since by somebody else alone, and run again does nothing.
TEST(Undo, RestoresDeletesAndLeavesConflictsAlone) {
  Upload u("sku,name,price,kiv:custom\nA1,Chair,12,x\nA2,Table,21,\nA3,Lamp,31,\nN1,New,5,n\n");
  seed(u, {{{"sku", "A1"}, {"name", "Chair"}, {"price", "10"}},
           {{"sku", "A2"}, {"name", "Table"}, {"price", "20"}},
           {{"sku", "A3"}, {"name", "Lamp"}, {"price", "30"}}});
  const auto before = holdings(u);
  RunResult r = u.run("", {"--existing", "update"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Somebody changes A3 after the run.
  u.service.sandbox().edit_product("A3", {{"price", "99"}});
  const std::string journal = u.log + ".journal";
  const std::vector<std::string> login = {"--server", u.service.url(), "--token", TOKEN};
  auto undo = [&](std::vector<std::string> extra, const std::string& answers = "") {
    std::vector<std::string> args = {"--undo", journal};
    args.insert(args.end(), login.begin(), login.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(TOOL, args, answers, "", {{"NO_COLOR", "1"}});
  };
  RunResult plan = undo({"--plan"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("Undo: 2 products to restore, 1 to delete, 0 already undone, 1 changed "
                          "since by somebody else (left alone).\n"),
            std::string::npos)
      << plan.out;
  RunResult declined = undo({}, "n\n");
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_NE(declined.out.find("Nothing was changed."), std::string::npos);

  RunResult done = undo({"--yes"});
  EXPECT_EQ(done.status, 1) << "a conflict is an undo not done\n" << done.err;
  EXPECT_NE(done.err.find("SKU A3: left alone, changed since by somebody else"), std::string::npos)
      << done.err;
  auto held = holdings(u);
  EXPECT_EQ(held.count("N1"), 0u) << "created by the run: deleted";
  EXPECT_EQ(held["A1"]["price"], "10");
  EXPECT_EQ(held["A1"]["kiv_data"], json::object()) << "it had none: restored as {}";
  EXPECT_EQ(held["A2"]["price"], "20");
  EXPECT_EQ(held["A3"]["price"], "99");
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": []})");

  const std::size_t sent = u.service.sandbox().requests().size();
  RunResult again = undo({"--yes"});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_NE(again.out.find("Undo: 0 products to restore, 0 to delete, 3 already undone, 1 "
                           "changed since"),
            std::string::npos)
      << again.out;
  auto requests = u.service.sandbox().requests();
  for (std::size_t i = sent; i < requests.size(); ++i) EXPECT_EQ(requests[i].method, "GET");
}

// A journal of one service is never applied to another.
TEST(Undo, RefusesAnotherService) {
  Upload u("sku,name,price\nA1,Chair,12\n");
  seed(u, {{{"sku", "A1"}, {"name", "Chair"}, {"price", "10"}}});
  ASSERT_EQ(u.run("", {"--existing", "update"}).status, 0);
  StartedSandbox other;
  RunResult r = run_program(
      TOOL, {"--undo", u.log + ".journal", "--server", other.url(), "--token", TOKEN, "--yes"}, "",
      "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("records changes on " + u.service.url() + ", but this run uses " +
                       other.url() + "; nothing was sent."),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(other.sandbox().requests().empty());
}

}  // namespace
}  // namespace morv::testing
