// Runs without a person: answers as options, secrets from the environment, the per-row report,
// --keep-going, --strict and --delimiter, driven through the built binary.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

using nlohmann::json;

// Seven rows that end seven ways: A1 created, A2 exists on the service, A3 in the resume log,
// A4 refused by the service, A5 created, A6 a server error that ends the run, A7 not sent.
const std::string SEVEN_ROWS =
    "sku,name,kiv:custom\nA1,Chair,x1\nA2,Table,x2\nA3,Lamp,x3\nA4,Desk,x4\nA5,Sofa,x5\n"
    "A6,Bed,x6\nA7,Rug,x7\n";

// Sets up what the service contributes; the log entry for A3 is written by the test itself. Rows
// turned down as existing or refused do not use up the two creates that are allowed, so the
// failure hits A6 and not an earlier row.
morv::sandbox::Config seven_ways() {
  morv::sandbox::Config config;
  config.existing_skus = {"A2"};
  config.refuse_skus = {"A4"};
  config.fail_create_after = 2;  // the creates after A1 and A5 get a 500
  return config;
}

TEST(UnattendedReport, EveryRowOnceInEitherFormat) {
  struct Case {
    const char* file;
    std::string expected;
  } cases[] = {
      {"report.csv",
       "row,sku,outcome,id,status,message\n"
       "3,A3,logged,,,\n"
       "1,A1,created,3,201,\n"
       "2,A2,exists,,400,\"{\"\"sku\"\":[\"\"SKU must be unique within this company.\"\"]}\"\n"
       "4,A4,failed,,400,\"{\"\"name\"\":[\"\"This product cannot be created.\"\"]}\"\n"
       "5,A5,created,4,201,\n"
       "6,A6,failed,,500,\"POST /api/v2/products/ failed with HTTP 500: "
       "{\"\"detail\"\":\"\"Injected "
       "failure: product creation.\"\"}\"\n"
       "7,A7,not-sent,,,\n"},
      {"report.jsonl",
       R"({"row":3,"sku":"A3","outcome":"logged","id":null,"status":null,"message":""})"
       "\n"
       R"({"row":1,"sku":"A1","outcome":"created","id":3,"status":201,"message":""})"
       "\n"
       R"({"row":2,"sku":"A2","outcome":"exists","id":null,"status":400,"message":"{\"sku\":[\"SKU must be unique within this company.\"]}"})"
       "\n"
       R"({"row":4,"sku":"A4","outcome":"failed","id":null,"status":400,"message":"{\"name\":[\"This product cannot be created.\"]}"})"
       "\n"
       R"({"row":5,"sku":"A5","outcome":"created","id":4,"status":201,"message":""})"
       "\n"
       R"({"row":6,"sku":"A6","outcome":"failed","id":null,"status":500,"message":"POST /api/v2/products/ failed with HTTP 500: {\"detail\":\"Injected failure: product creation.\"}"})"
       "\n"
       R"({"row":7,"sku":"A7","outcome":"not-sent","id":null,"status":null,"message":""})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Upload u(SEVEN_ROWS, seven_ways());
    u.on_service({"A3"});
    std::ofstream(u.log) << R"({"posted_skus": ["A3"]})";
    const std::string report = u.dir.file(c.file);
    std::ofstream(report) << "an older report, replaced";
    RunResult r = u.run("", {"--report", report, "--keep-going", "--if-log-exists", "continue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(report), c.expected);
    EXPECT_NE(r.err.find("Row 4, SKU A4: POST /api/v2/products/ failed with HTTP 400: "),
              std::string::npos)
        << r.err;
    // A4 and A6 failed; the log left A3 out.
    EXPECT_NE(r.err.find("Row 6, SKU A6: POST /api/v2/products/ failed with HTTP 500: "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Stopped: 2 products created, 1 skipped, 2 failed, 1 not sent, 1 left "
                         "out by the resume log in "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("answer r (or add --if-log-exists continue)."), std::string::npos);
  }
}

// Killed mid-run, the report holds whole lines only, and says "created" only of products the
// resume log holds.
TEST(UnattendedReport, CompleteUpToAKill) {
  morv::sandbox::Config config;
  // The delay on each answer keeps the run going long enough for the kill to land well before the
  // hundredth row.
  config.latency_ms = 10;
  std::string csv = "sku,name,kiv:custom\n";
  for (int i = 1; i <= 100; ++i) csv += "S" + std::to_string(i) + ",Item,x\n";
  Upload u(csv, config);
  const std::string report = u.dir.file("report.jsonl");
  // Started as a child rather than through u.run(), because the test has to act while the tool is
  // still running. Four jobs mean that several requests may be open when the kill comes.
  Subprocess child(TOOL, {u.args({"--report", report, "--jobs", "4"}), "", {{"NO_COLOR", "1"}}});
  child.close_stdin();
  // With at most 4 requests open at a time, the arrival of the 20th means that at least 16 have
  // been answered, so there is something to find in the log and the report.
  ASSERT_TRUE(wait_until([&] { return u.creates().size() >= 20; }));
  // SIGKILL cannot be caught, so the tool has no chance to finish a line or tidy up. The files
  // hold what had been written by then.
  child.send_signal(SIGKILL);
  // The shell's way of giving a signal as a status: 128 + 9 = 137.
  EXPECT_EQ(child.wait(), 128 + SIGKILL);

  const json log = json::parse(read_file(u.log));  // the log parses after a kill too
  std::set<std::string> logged;
  for (const auto& sku : log["posted_skus"]) logged.insert(sku.get<std::string>());
  const std::string text = read_file(report);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "no line is cut";
  std::size_t created = 0;
  // Goes from newline to newline: `end` is the one that closes the line starting at `at`, and the
  // next line starts one behind it.
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    const json line = json::parse(text.substr(at, end - at));
    if (line["outcome"] != "created") continue;
    ++created;
    // Checked in one direction only. A product may be in the log and not yet in the report, but
    // not the other way round, so the log entry has to be written before the report line.
    EXPECT_EQ(logged.count(line["sku"].get<std::string>()), 1u) << line.dump();
  }
  // Without this the loop would also pass on a report that holds no created row at all.
  EXPECT_GT(created, 0u);
}

// Without a failure that ends the run, --keep-going reaches the summary, which counts the rows
// refused; the status says something failed.
TEST(UnattendedKeepGoing, RefusedRowsAreCountedAndTheRunGoesOn) {
  morv::sandbox::Config config;
  config.refuse_skus = {"A2"};
  Upload u("sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n", config);
  RunResult r = u.run("", {"--keep-going"});
  // The run reaches its summary and still ends with 1, so a script can tell that a row was
  // refused.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(u.service.sandbox().products().size(), 2u);
  EXPECT_NE(r.out.find("2 Products where created on the system.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1 Products failed: the service refused them (see above).\n"),
            std::string::npos)
      << r.err;
  // The refused row stays out of the log, so a later run that continues from the log will try A2
  // again.
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A3"]})");

  // Without it the same refusal ends the run.
  Upload plain("sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n", config);
  RunResult stopped = plain.run();
  EXPECT_EQ(stopped.status, 1);
  // Only A1 was created: the refusal of A2 ended the run before A3.
  EXPECT_EQ(plain.service.sandbox().products().size(), 1u);
}

// Before the summary, a --keep-going run groups its refusals by reason (the row's own SKU taken
// out of the message): the count, the reason and the first rows; the per-row lines stay.
TEST(UnattendedKeepGoing, RefusalsAreGroupedByReasonBeforeTheSummary) {
  morv::sandbox::Config config;
  config.refusal_names_sku = true;
  config.numeric_members = {"price"};
  std::string csv = "sku,name,price\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string sku = "B" + std::to_string(i);
    csv += sku + ",Item," + (i % 3 == 0 ? "\"1,5\"" : "2") + "\n";
    if (i % 3 == 1) config.refuse_skus.push_back(sku);
  }
  // B1, B4, B7 refused by name; B3, B6, B9 for their price; B2, B5, B8 created.
  Upload u(csv, config);
  RunResult r = u.run("", {"--keep-going", "--jobs", "3"});
  EXPECT_EQ(r.status, 1);
  const std::string create = "POST /api/v2/products/ failed with HTTP 400: ";
  const std::string name = R"({"name":["Product <sku> cannot be created."]})";
  const std::string price = R"({"price":["A valid number is required."]})";
  std::vector<std::string> lines;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 10u) << r.err;
  // Three in flight finish in any order: the per-row lines are compared as a set.
  std::multiset<std::string> per_row(lines.begin(), lines.end() - 4);
  std::multiset<std::string> expected;
  for (int i = 1; i <= 9; ++i) {
    if (i % 3 == 2) continue;
    const std::string sku = "B" + std::to_string(i);
    std::string body = i % 3 == 1 ? name : price;
    if (auto at = body.find("<sku>"); at != std::string::npos) body.replace(at, 5, sku);
    expected.insert("Row " + std::to_string(i) + ", SKU " + sku + ": " + create + body);
  }
  EXPECT_EQ(per_row, expected) << r.err;
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{
                "3 rows: " + create + name + " (rows 1, 4, 7)",
                "3 rows: " + create + price + " (rows 3, 6, 9)",
                "The column \"price\" holds a decimal comma (\"1,5\"); add --decimal-comma price "
                "to send its numbers with a decimal point.",
                "6 Products failed: the service refused them (see above).",
            }));
  EXPECT_EQ(r.out.find("3 rows"), std::string::npos);
}

TEST(UnattendedStrict, StatusThreeWhenARowOfThisRunWasNotCreated) {
  morv::sandbox::Config existing;
  existing.existing_skus = {"A2"};
  morv::sandbox::Config refusing;
  refusing.refuse_skus = {"A2"};
  struct Case {
    const char* what;
    morv::sandbox::Config config;
    std::vector<std::string> extra;
    std::string log;
    int status;
  } cases[] = {
      {"all created", {}, {"--strict"}, "", 0},
      {"one existed", existing, {"--strict"}, "", 3},
      {"one existed, not strict", existing, {}, "", 0},
      {"one failed: 1 wins", refusing, {"--strict", "--keep-going"}, "", 1},
      {"left out by the log: not counted",
       {},
       {"--strict", "--if-log-exists", "continue"},
       R"({"posted_skus": ["A2"]})",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u("sku,name\nA1,Chair\nA2,Table\n", c.config);
    if (!c.log.empty()) {
      u.on_service({"A2"});
      std::ofstream(u.log) << c.log;
    }
    EXPECT_EQ(u.run("", c.extra).status, c.status);
  }
}

// The questions answered in advance: nothing is read from stdin.
TEST(UnattendedAnswers, LogAndEncodingQuestions) {
  struct Case {
    const char* choice;
    int status;
    std::size_t creates;
    std::string said;
    std::string log;
  } cases[] = {
      {"continue", 0, 1,
       "Continue uploading using the logfile, previously uploaded items will not be processed.\n",
       R"({"posted_skus": ["A1", "A2"]})"},
      {"restart", 0, 2, "Delete logfile and proceed with full upload.\n",
       R"({"posted_skus": ["A1", "A2"]})"},
      {"stop", 0, 0, "Exit script, no changes will be made to your data.\n",
       R"({"posted_skus": ["A1"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    Upload u("sku,name\nA1,Chair\nA2,Table\n");
    // Continued, the log's products must be on this service.
    if (std::string(c.choice) == "continue") u.on_service({"A1"});
    std::ofstream(u.log) << R"({"posted_skus": ["A1"]})";
    RunResult r = u.run("", {"--if-log-exists", c.choice});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.find("What would you like to do?"), std::string::npos);
    EXPECT_NE(r.out.find(" LOG FILE EXISTS: "), std::string::npos);
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(u.creates().size(), c.creates);
    EXPECT_EQ(read_file(u.log), c.log);
  }

  const std::string latin1 =
      "sku,name,Gr\xf6\xdf"
      "e\nA1,Caf\xe9,L\n";
  for (const char* answer : {"yes", "no"}) {
    SCOPED_TRACE(answer);
    Upload u(latin1);
    RunResult r = u.run("", {"--latin1", answer});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Continue? (Y/N)"), std::string::npos);
    EXPECT_EQ(u.creates().size(), std::string(answer) == "yes" ? 1u : 0u);
  }
}

// A quiet run shows no question an option answered: neither the log's block and the line after
// the answer, nor the encoding question's line; the summary stays.
TEST(UnattendedAnswers, QuietRunShowsNoAnsweredQuestion) {
  const std::string rule(71, '~');
  const std::string one_created =
      rule + "\n1 Products where created on the system.\n" + rule + "\n";
  struct Case {
    const char* what;
    std::string csv;
    std::vector<std::string> options;
    std::string out;
    std::string err;
  } cases[] = {
      {"continue",
       "sku,name\nA1,Chair\nA2,Table\n",
       {"--if-log-exists", "continue"},
       "1 row is left out because the resume log holds its SKU.\n" + one_created,
       ""},
      {"restart",
       "sku,name\nA1,Chair\nA2,Table\n",
       {"--if-log-exists", "restart"},
       one_created,
       "1 Products where skipped because the SKU already exists.\n"},
      {"stop",
       "sku,name\nA1,Chair\nA2,Table\n",
       {"--if-log-exists", "stop"},
       "Exit script, no changes will be made to your data.\n",
       ""},
      {"latin1", "sku,name\nA2,Caf\xe9\n", {"--latin1", "yes"}, one_created, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u(c.csv);
    u.on_service({"A1"});
    if (c.options[0] == "--if-log-exists") std::ofstream(u.log) << R"({"posted_skus": ["A1"]})";
    std::vector<std::string> options = c.options;
    options.push_back("--quiet");
    RunResult r = u.run("", options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// MORV_TOKEN only when the command line names no one; MORV_PASSWORD only in place of
// --password; the summary says which came from the environment, never the secret.
TEST(UnattendedEnvironment, SecretsFromTheEnvironment) {
  // `args` is added behind the input and the server, and `input` is what the tool reads when it
  // asks. It is filled only in the last case, where the password is given neither as an option nor
  // in the environment.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    int status;
    std::string who;  // the summary's Username/token value
  } cases[] = {
      {"token from the environment",
       {},
       {{"MORV_TOKEN", "demo-token-0123456789"}},
       "",
       0,
       "demo-token... (from MORV_TOKEN)"},
      {"--token wins",
       {"--token", "demo-token-0123456789"},
       {{"MORV_TOKEN", "wrong-token-1"}},
       "",
       0,
       "demo-token..."},
      {"--user means the token is not used",
       {"--user", "demo@example.com"},
       {{"MORV_TOKEN", "demo-token-0123456789"}, {"MORV_PASSWORD", "demo"}},
       "",
       0,
       "demo@example.com (password from MORV_PASSWORD)"},
      {"--password wins",
       {"--user", "demo@example.com", "--password", "demo"},
       {{"MORV_PASSWORD", "wrong"}},
       "",
       0,
       "demo@example.com"},
      {"nothing in the environment asks",
       {"--user", "demo@example.com"},
       {},
       "demo\n",
       0,
       "demo@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u("sku,name\nA1,Chair\n");
    // Built by hand because u.args() brings a login of its own, which would decide every case in
    // advance.
    std::vector<std::string> args{u.csv, "--server", u.service.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    env["NO_COLOR"] = "1";
    // emplace() adds a name only where the case has not set it. The empty values hide whatever the
    // environment of the tests holds and count as not set, as the last case shows by asking for
    // the password.
    for (const char* name : {"MORV_TOKEN", "MORV_PASSWORD"}) env.emplace(name, "");
    RunResult r = run_program(TOOL, args, c.input, "", env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find("\tUsername/token       " + c.who + "\n"), std::string::npos) << r.out;
    // The second half of the token must not show up, wherever the token came from.
    EXPECT_EQ(r.out.find("0123456789"), std::string::npos);
    // One product created shows that the login was accepted, so the right one of two competing
    // secrets was used.
    EXPECT_EQ(u.service.sandbox().products().size(), 1u);
  }
}

// Some shops put a comma inside a ";"-separated header: the header rule picks "," and the file
// is refused, unless --delimiter says otherwise.
TEST(UnattendedDelimiter, OverridesTheDelimiterFoundInTheHeader) {
  // Read at commas, this header has the two columns "sku;name;Preis" and " brutto", and so no
  // column "sku".
  const std::string csv = "sku;name;Preis, brutto\nA1;Stuhl;10\n";
  Upload refused(csv);
  RunResult r = refused.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Mandatory field is missing in the CSV header: sku"), std::string::npos);

  Upload u(csv);
  RunResult ok = u.run("", {"--delimiter", ";"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  ASSERT_EQ(u.creates().size(), 1u);
  // Read at semicolons, the comma is simply part of the third column's name, which is sent in
  // lower case.
  EXPECT_EQ(u.creates()[0].body, R"({"sku":"A1","name":"Stuhl","preis, brutto":"10"})");
}

// The rows that were not created, byte for byte under the original header: a quoted line
// break, CRLF endings, a last line without one, ISO-8859-1; the byte-order mark kept, so the
// file opens in the input's encoding. The file then uploads cleanly once the service takes them.
TEST(UnattendedFailedRows, RowsNotCreatedUploadAgain) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> extra;
    std::string expected;
  } cases[] = {
      {"UTF-8 with a mark, CRLF and a quoted line break",
       "\xef\xbb\xbfsku,name,Note\r\nA1,Chair,ok\r\nA2,\"Two\r\nlines\",x\r\n\r\nA3,Lamp,y\r\n"
       "A4,Rug,\"last\"",
       {},
       "\xef\xbb\xbfsku,name,Note\r\nA2,\"Two\r\nlines\",x\r\nA4,Rug,\"last\"\r\n"},
      {"ISO-8859-1",
       "sku;name;Gr\xf6\xdf"
       "e\nA1;Caf\xe9;1\nA2;Cr\xe8me;2\nA3;Th\xe9;3\nA4;Gr\xf6\xdf;4\n",
       {"--latin1", "yes"},
       "sku;name;Gr\xf6\xdf"
       "e\nA2;Cr\xe8me;2\nA4;Gr\xf6\xdf;4\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morv::sandbox::Config config;
    config.refuse_skus = {"A2", "A4"};
    Upload u(c.input, config);
    const std::string retry = u.dir.file("retry.csv");
    std::vector<std::string> extra = {"--keep-going", "--failed-rows", retry};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunResult r = u.run("", extra);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(read_file(retry), c.expected);

    Upload again(read_file(retry), {}, "retry.csv");
    RunResult second = again.run("", c.extra);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(again.service.sandbox().products().size(), 2u);
  }
}

// A run stopped by a failure leaves the failed row and every row not sent.
TEST(UnattendedFailedRows, StoppedRunLeavesTheRest) {
  morv::sandbox::Config config;
  // One create succeeds, then the service answers with an error: A1 is created, A2 fails and A3 is
  // not sent.
  config.fail_create_after = 1;
  Upload u("sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n", config);
  const std::string retry = u.dir.file("retry.csv");
  RunResult r = u.run("", {"--failed-rows", retry});
  EXPECT_EQ(r.status, 1);
  // A3 is in the file though the service was not asked about it. The file thus holds all that is
  // still to be done, not just what was refused.
  EXPECT_EQ(read_file(retry), "sku,name\nA2,Table\nA3,Lamp\n");
}

// The failed-rows file is written through a temporary of its own: a log that happens to bear
// the name "FILE.partial" is left alone.
TEST(UnattendedFailedRows, LogNamedLikeTheFileWithPartialIsKept) {
  morv::sandbox::Config config;
  config.refuse_skus = {"A2"};
  Upload u("sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n", config);
  const std::string retry = u.dir.file("retry.csv");
  const std::string log = retry + ".partial";
  // Log and failed rows are both written in this run, so a temporary file named
  // "retry.csv.partial" would replace the log or be mixed with it.
  RunResult r = u.run("", {"--keep-going", "--logfile", log, "--failed-rows", retry});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(retry), "sku,name\nA2,Table\n");
  ASSERT_TRUE(file_exists(log));
  // Compared as parsed values, so blanks in the log do not matter. A1 and A3 are there and the
  // refused A2 is not.
  EXPECT_EQ(json::parse(read_file(log)), json::parse(R"({"posted_skus": ["A1", "A3"]})"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(u.dir.path()),
                          std::filesystem::directory_iterator()),
            3)
      << "the input, the log and the failed rows; no temporary left";
}

TEST(UnattendedUsage, PathsThatWouldOverwriteTheInputOrTheLog) {
  Upload u("sku,name\nA1,Chair\n");
  const std::string link = u.dir.file("report-link.csv");
  ASSERT_EQ(::symlink(u.csv.c_str(), link.c_str()), 0);
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--report", u.csv}, "--report " + u.csv + " is the input file itself"},
      {{"--report", link}, "is the input file itself"},
      {{"--failed-rows", u.log}, "--failed-rows " + u.log + " is the resume log"},
      {{"--report", u.dir.file("a.csv"), "--failed-rows", u.dir.file("a.csv")},
       "--report and --failed-rows name the same file"},
      // An update run's journal is an output like the others.
      {{"--existing", "update", "--report", u.log + ".journal"},
       "--report and the journal name the same file"},
      {{"--existing", "update", "--failed-rows", u.dir.file("j"), "--journal", u.dir.file("j")},
       "--failed-rows and --journal name the same file"},
      {{"--existing", "update", "--journal", u.csv},
       "--journal " + u.csv + " is the input file itself"},
      {{"--existing", "update", "--journal", u.log}, "--journal " + u.log + " is the resume log"},
      {{"--jobs", "0"}, "--jobs"},
      {{"--jobs", "65"}, "--jobs"},
      {{"--if-log-exists", "maybe"}, "--if-log-exists"},
      {{"--latin1", "Y"}, "--latin1"},
      {{"--delimiter", "|"}, "--delimiter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = u.run("", c.extra);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(u.csv), "sku,name\nA1,Chair\n");
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

}  // namespace
}  // namespace morv::testing
