// --check: every fault of a file in one pass, with caps and totals, and nothing asked or sent.
#include <gtest/gtest.h>

#include <fstream>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

RunResult check(Upload& u, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{u.csv, "--check", "--server", u.service.url()};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_program(TOOL, args, "", "", {{"NO_COLOR", "1"}});
}

TEST(Check, EveryFaultOfEveryKindWithCapsAndTotals) {
  // 30 SKUs twice (rows 1-30 and 31-60), a third time for D1 (61), two rows with a value too many,
  // two empty mandatory values.
  std::string csv = "sku,name,kiv:custom\n";
  for (int i = 1; i <= 30; ++i) csv += "D" + std::to_string(i) + ",Item,x\n";
  for (int i = 1; i <= 30; ++i) csv += "D" + std::to_string(i) + ",Again,x\n";
  csv += "D1,Third,x\nE1,Extra,x,y\nE2,,x\n,Nameless,x\nE3,Extra,x,y\n";
  Upload u(csv);
  RunResult r = check(u);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(u.service.sandbox().requests().empty()) << "nothing sent, not even a login";
  EXPECT_EQ(r.out,
            "Rows: 65\nProducts to create: 65\nKIV columns: 1 (kiv:custom)\nMembers sent: sku, "
            "name\nKIV members sent: custom\n");
  std::string expected =
      "Invalid row 62. Make sure the values correspond to the header\n"
      "Invalid row 65. Make sure the values correspond to the header\n"
      "2 rows have more values than the header has names.\n"
      "SKU \"D1\" is in rows 1, 31, 61.\n";
  for (int i = 2; i <= 20; ++i) {
    expected += "SKU \"D" + std::to_string(i) + "\" is in rows " + std::to_string(i) + ", " +
                std::to_string(i + 30) + ".\n";
  }
  expected +=
      "... and 10 more.\n"
      "30 SKUs are in more than one row.\n"
      "Line 63 contains empty value in name\n"
      "Line 64 contains empty value in sku\n"
      "2 mandatory values are empty.\n"
      "The file does not pass the check.\n";
  EXPECT_EQ(r.err, expected);
}

TEST(Check, CleanFileWithALog) {
  struct Case {
    const char* what;
    std::string log;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"no log", "", 0,
       "Rows: 3\nProducts to create: 3\nKIV columns: 0\nMembers sent: sku, name\nThe file passes "
       "the check.\n",
       ""},
      {"a log holding one row", R"({"posted_skus": ["A2", "Z9"], "unfinished": {"A3": null}})", 0,
       "Rows: 3\nProducts to create: 2\nRows already in the resume log: 1\nProducts left "
       "unfinished in the resume log: 1\nKIV columns: 0\nMembers sent: sku, name\nThe file passes "
       "the check.\n",
       ""},
      {"a log that is not JSON", "posted_skus", 0,
       "Rows: 3\nProducts to create: 3\nKIV columns: 0\nMembers sent: sku, name\nThe file passes "
       "the check.\n",
       "Logfile LOG is not JSON: a run would keep it as LOG.unreadable and start a fresh log.\n"},
      {"a log of another shape", "[1]", 1,
       "Rows: 3\nProducts to create: 3\nKIV columns: 0\nMembers sent: sku, name\n",
       "Logfile LOG is not a resume log (expected an object with a \"posted_skus\" list of texts); "
       "move it away or choose another --logfile.\nThe file does not pass the check.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u("sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n");
    if (!c.log.empty()) std::ofstream(u.log) << c.log;
    RunResult r = check(u);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    std::string err = c.err;
    for (auto at = err.find("LOG"); at != std::string::npos; at = err.find("LOG", at + 1)) {
      err.replace(at, 3, u.log);
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(read_file(u.log), c.log) << "the log is only read";
    EXPECT_TRUE(u.service.sandbox().requests().empty());
  }
}

// --check says what each product carries: its members in the order sent (with the column a
// member comes from where the names differ, and a decimal-comma column), its extra content, and
// the columns never sent. An update run's check counts the rows it would look up.
TEST(Check, TellsWhatEachProductCarries) {
  struct Case {
    const char* what;
    std::string csv;
    std::vector<std::string> extra;
    std::string out;
  } cases[] = {
      {"renamed, lower-cased, never sent",
       "Artikelnummer,name,Bild,image,Preis,Farbe,farbe\nA1,Chair,b.png,c.png,\"1,5\",red,blue\n",
       {"--column", "Artikelnummer=sku", "--decimal-comma", "Preis"},
       "Rows: 1\nProducts to create: 1\nKIV columns: 0\n"
       "Members sent: sku, name, bild (column Bild), preis (column Preis, decimal comma), farbe\n"
       "Columns never sent: image, Farbe (a later column is sent as \"farbe\")\n"
       "The file passes the check.\n"},
      {"extra content",
       "sku,name,kiv:custom,kiv:link:en,kiv:link:fr,kiv:x,kiv:x:y\nA1,Chair,c,e,f,g,h\n",
       {},
       "Rows: 1\nProducts to create: 1\n"
       "KIV columns: 5 (kiv:custom, kiv:link:en, kiv:link:fr, kiv:x, kiv:x:y)\n"
       "Members sent: sku, name\nKIV members sent: custom, link (en, fr), x (y)\n"
       "Columns never sent: kiv:x (a later extra-content column takes its place)\n"
       "The file passes the check.\n"},
      {"an update run looks every row up, the logged ones too",
       "sku,price\nA1,3\nA2,4\n",
       {"--existing", "update", "--missing", "skip"},
       "Rows: 2\nRows to look up: 2\nKIV columns: 0\nMembers sent: sku, price\n"
       "The file passes the check.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u(c.csv);
    std::ofstream(u.log) << R"({"posted_skus": ["A1"]})";
    RunResult r = check(u, c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = c.out;
    // A create run says what the log leaves out.
    if (c.extra.empty() || c.extra[0] != "--existing") {
      out.replace(out.find("Products to create: 1\n"), 22,
                  "Products to create: 0\nRows already in the resume log: 1\n");
    }
    EXPECT_EQ(r.out, out);
  }
}

// A fault that stops the reader ends the check after what was found before it; the header's
// faults and the encoding question behave as in a run.
TEST(Check, StoppedByTheReaderOrTheHeader) {
  Upload quote("sku,name\nA1,\nA2,\"open\nA3,x\n");
  RunResult r = check(quote);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Line 1 contains empty value in name\n1 mandatory value is empty.\nRow 2 of " +
                       quote.csv +
                       " opens a quoted value that is never closed. Please check the file.\nThe "
                       "check stopped there; the rows after it were not checked.\nThe file does "
                       "not pass the check.\n");

  Upload header("sku,title\nA1,x\n");
  RunResult h = check(header);
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.err, "Mandatory field is missing in the CSV header: name\n");

  Upload latin1(
      "sku,name,Gr\xf6\xdf"
      "e\nA1,Caf\xe9,L\n");
  RunResult l = check(latin1, {"--latin1", "yes"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("The file passes the check.\n"), std::string::npos);
}

// A read error (EIO injected by strace into the file's reads) ends the check with the system's
// reason, for a file read by the caller and for one read ahead on a thread; nothing is sent.
TEST(Check, ReadErrorEndsTheCheckWithItsReason) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing or cannot trace here";
  std::string large = "sku,name\n";
  for (int i = 0; large.size() < (9u << 20); ++i) large += "S" + std::to_string(i) + ",Item\n";
  for (const std::string& csv : {std::string("sku,name\nA1,Chair\nA2,Table\n"), large}) {
    SCOPED_TRACE(csv.size());
    Upload u(csv);
    // The third read of the file: past the first line's, into its rows.
    RunResult r = run_program(STRACE,
                              {"-f", "-qq", "-o", "/dev/null", "-P", u.csv, "-e", "trace=pread64",
                               "-e", "inject=pread64:error=EIO:when=3", TOOL, u.csv, "--check"},
                              "", "", {{"NO_COLOR", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not read " + u.csv + ": Input/output error\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("The file passes the check."), std::string::npos) << r.out;
    EXPECT_TRUE(u.service.sandbox().requests().empty());
  }
}

}  // namespace
}  // namespace morv::testing
