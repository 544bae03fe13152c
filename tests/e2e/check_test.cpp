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
  EXPECT_EQ(r.out, "Rows: 65\nProducts to create: 65\nKIV columns: 1 (kiv:custom)\n");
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
       "Rows: 3\nProducts to create: 3\nKIV columns: 0\nThe file passes the check.\n", ""},
      {"a log holding one row", R"({"posted_skus": ["A2", "Z9"], "unfinished": {"A3": null}})", 0,
       "Rows: 3\nProducts to create: 2\nRows already in the resume log: 1\nProducts left "
       "unfinished in the resume log: 1\nKIV columns: 0\nThe file passes the check.\n",
       ""},
      {"a log that is not JSON", "posted_skus", 0,
       "Rows: 3\nProducts to create: 3\nKIV columns: 0\nThe file passes the check.\n",
       "Logfile LOG is not JSON: a run would keep it as LOG.unreadable and start a fresh log.\n"},
      {"a log of another shape", "[1]", 1, "Rows: 3\nProducts to create: 3\nKIV columns: 0\n",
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
