// A plan saved for review, and applied exactly later: what changed since the plan is left alone,
// what was applied already is not written again, and --undo puts an apply back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

using nlohmann::json;

// SKU -> "price/custom" as the service holds it.
std::map<std::string, std::string> held(Upload& u) {
  std::map<std::string, std::string> found;
  for (const auto& product : u.service.sandbox().products()) {
    // A product whose kiv_data is null or lacks "custom" shows "-" in that half, so a seeded
    // product reads "10/old". The price has to be a string: get<std::string>() throws on a number.
    const json kiv = product["kiv_data"];
    found[product["sku"].get<std::string>()] =
        product["price"].get<std::string>() + "/" +
        (kiv.is_object() && kiv.contains("custom") ? kiv["custom"].get<std::string>() : "-");
  }
  return found;
}

// Passes neither the CSV nor a server, so both have to come from the plan. --yes skips the
// question; a test that answers it calls run_program itself. Extra options go last.
RunResult apply(const std::string& plan, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--apply", plan, "--token", TOKEN, "--yes"};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program(TOOL, args, "", "", {{"NO_COLOR", "1"}});
}

// `from` is a request count taken earlier and serves as the index of the first later request.
// Anything but a GET counts, so creates, updates and deletes are all caught while lookups stay
// allowed.
std::size_t writes_since(Upload& u, std::size_t from) {
  std::size_t writes = 0;
  const auto requests = u.service.sandbox().requests();
  for (std::size_t i = from; i < requests.size(); ++i) writes += requests[i].method != "GET";
  return writes;
}

TEST(ApplyPlan, AppliedExactlyThenAgainThenUndone) {
  Upload u("");
  for (const char* sku : {"A1", "A2", "A3", "A4"}) {
    u.service.sandbox().seed_product(
        {{"sku", sku}, {"name", "n"}, {"price", "10"}, {"kiv_data", {{"custom", "old"}}}});
  }
  // Measured against the seeded products, A1 and A2 differ, A3 is equal and N1 is new: two updates
  // and one create make the 3 writes expected below. A4 is in no row and gets no write.
  write_file(u.csv,
             "sku,name,price,kiv:custom\nA1,n,12,new\nA2,n,12,new\nA3,n,10,old\n"
             "N1,New,5,x\n");
  const std::string plan = u.dir.file("prices.plan");
  RunResult planned = u.run("", {"--existing", "update", "--plan", "--save-plan", plan});
  ASSERT_EQ(planned.status, 0) << planned.err;
  EXPECT_NE(planned.out.find("The plan's 3 writes are saved in " + plan + " (plan "),
            std::string::npos)
      << planned.out;
  // Planning may look products up but must not write.
  EXPECT_TRUE(u.service.sandbox().count_requests("PATCH") == 0 && u.creates().empty());
  const std::string saved = read_file(plan);
  // rfind with position 0 matches only at the very start, so this is a prefix test.
  EXPECT_EQ(saved.rfind("{\"plan\":\"", 0), 0u) << saved;
  EXPECT_NE(saved.find("\"input\":\"" + u.csv + "\""), std::string::npos) << saved;

  // Behind the tool's back: a planned product (A2) and one the plan leaves alone (A3) change.
  u.service.sandbox().edit_product("A2", {{"price", "11"}});
  // A3 matched its row when the plan was made, so the plan has no write for it and this edit must
  // not count as a conflict.
  u.service.sandbox().edit_product("A3", {{"price", "99"}});
  RunResult first = apply(plan);
  EXPECT_EQ(first.status, 1) << "a conflict\n" << first.out << first.err;
  // The three planned writes split into N1 created, A1 updated and A2 in conflict. The conflict
  // alone makes the exit status 1, though the other two go through.
  EXPECT_NE(first.out.find("Apply: 1 products to create, 1 to update, 0 to delete, 0 applied "
                           "already, 1 changed since the plan (left alone).\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("SKU A2: left alone, changed since the plan: price is now \"11\", not "
                           "\"10\"."),
            std::string::npos)
      << first.err;
  std::map<std::string, std::string> now = held(u);
  EXPECT_EQ(now["A1"], "12/new");
  EXPECT_EQ(now["A2"], "11/old") << "left alone";
  EXPECT_EQ(now["A3"], "99/old") << "not in the plan: untouched";
  EXPECT_EQ(now["N1"], "5/x");
  // The log records created SKUs only, so the updated A1 is absent.
  EXPECT_EQ(json::parse(read_file(u.log))["posted_skus"], json::array({"N1"}));

  // Applied again: nothing is written.
  const std::size_t before = u.service.sandbox().requests().size();
  // A1 and N1 now hold their planned values and count as applied already. A2 still has price 11,
  // so the status stays 1.
  RunResult again = apply(plan);
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_NE(again.out.find("0 to update, 0 to delete, 2 applied already, 1 changed since"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(writes_since(u, before), 0u);

  // The apply is undone like an update run.
  RunResult undone = run_program(TOOL, {"--undo", plan + ".journal", "--token", TOKEN, "--yes"}, "",
                                 "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(undone.status, 0) << undone.out << undone.err;
  now = held(u);
  // The journal must still hold the first apply's writes after the second apply, which wrote
  // nothing.
  EXPECT_EQ(now["A1"], "10/old");
  // N1 was created by the apply, so undoing removes it. count() is used because now["N1"] would
  // insert an empty entry.
  EXPECT_EQ(now.count("N1"), 0u);
}

// A plan of another service, a plan that does not parse, and an apply declined at its question.
TEST(ApplyPlan, RefusedOrDeclinedBeforeAnyWrite) {
  Upload u("sku,name,price\nA1,n,12\n");
  u.service.sandbox().seed_product({{"sku", "A1"}, {"name", "n"}, {"price", "10"}});
  const std::string plan = u.dir.file("p.plan");
  ASSERT_EQ(u.run("", {"--existing", "update", "--plan", "--save-plan", plan}).status, 0);
  StartedSandbox other;
  RunResult elsewhere = apply(plan, {"--server", other.url()});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_NE(elsewhere.err.find("Plan " + plan + " was made for " + u.service.url() +
                               ", but this run uses " + other.url() + "; nothing was sent."),
            std::string::npos)
      << elsewhere.err;
  // The mismatch is found before even a lookup reaches the other service.
  EXPECT_TRUE(other.sandbox().requests().empty());

  // Well-formed JSON with a "plan" key is still not enough to pass as a plan's first line.
  const std::string broken = u.dir.write("broken.plan", "{\"plan\":\"x\"}\n");
  RunResult unparsed = apply(broken);
  EXPECT_EQ(unparsed.status, 1);
  EXPECT_NE(unparsed.err.find("Could not read plan " + broken +
                              ": it does not begin with a plan's first line."),
            std::string::npos)
      << unparsed.err;

  const std::size_t before = u.service.sandbox().requests().size();
  // Without --yes the question is asked and "n" answers it. Declining is no error, so the status
  // is 0.
  RunResult declined =
      run_program(TOOL, {"--apply", plan, "--token", TOKEN}, "n\n", "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_NE(declined.out.find("Nothing was changed."), std::string::npos) << declined.out;
  EXPECT_EQ(writes_since(u, before), 0u);
  // Checked before the chmod below, so that the later warning can only come from the changed
  // permissions.
  EXPECT_EQ(declined.err.find("Warning"), std::string::npos) << declined.err;

  // A plan others may change chooses where the password goes: said before the question.
  ASSERT_EQ(::chmod(plan.c_str(), 0664), 0);
  // Mode 0664 lets the group write to the plan. The warning does not stop the run: the question
  // still comes, and declining still exits with 0.
  RunResult warned =
      run_program(TOOL, {"--apply", plan, "--token", TOKEN}, "n\n", "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(warned.status, 0) << warned.err;
  EXPECT_NE(warned.err.find("Warning: " + plan +
                            " (the saved plan) can be changed by other users of this machine, and "
                            "it decides where the password is sent; make it yours alone: chmod "
                            "go-w " +
                            plan + "\n"),
            std::string::npos)
      << warned.err;
}

}  // namespace
}  // namespace morv::testing
