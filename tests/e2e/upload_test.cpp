// Whole runs of the built binary against the sandbox service: what the service receives, the
// exact console output and the exact bytes of the resume log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "sandbox_fixture.h"
#include "scratch.h"
#include "subprocess.h"
#include "upload_fixture.h"
#include "wait.h"

namespace morv::testing {
namespace {

using nlohmann::json;

// The 71 tildes are part of the exact output comparison, so the width here has to match the rule
// the tool prints around its closing summary.
const std::string TILDES(71, '~');

// Gives 0 when stat fails, so a comparison of two results says something only if the file existed
// at the first call; its caller writes the log before asking.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The empty line must not count as a product, so three products are expected from six lines. A3
// has both kiv columns but leaves them empty, and the image column is there to show that it is not
// sent.
const std::string THREE_ROWS =
    "sku,name,Price,image,kiv:custom,kiv:link:en\n"
    "A1,Chair,10,a.png,x1,l1\n"
    "\n"
    "A2,Table,20,b.png,x2,l2\n"
    "A3,Lamp,30,c.png,,\n";

// The sentence is compared letter by letter with the tool's output and must keep the tool's
// wording, for a count of 1 as well.
std::string summary_tail(int created) {
  std::string s =
      TILDES + "\n" + std::to_string(created) + " Products where created on the system.\n";
  return s + TILDES + "\n";
}

// The progress display's end line, with its rate and time as masked() leaves them.
std::string posted_line(int done, int total, int skipped) {
  // `done` includes skipped rows: three rows with one duplicate give "Posted 3 of 3 products
  // (R/s), 1 skipped, T".
  return "Posted " + std::to_string(done) + " of " + std::to_string(total) + " products (R/s), " +
         std::to_string(skipped) + " skipped, T\n";
}

// `out` with the rate and elapsed time of each progress line masked (they depend on the
// machine's speed); every other character is kept.
std::string masked(const std::string& out) {
  // The two groups keep the counts and the fixed words; the digits of the rate and the time fall
  // outside them. "Posted 3 of 3 products (12/s), 0 skipped, 0.4 s" becomes "Posted 3 of 3
  // products (R/s), 0 skipped, T". A time in a form other than the four listed leaves the line
  // unmasked, and the comparison then fails.
  static const std::regex progress_line(
      R"((Posted \d+ of \d+ products \()\d+(/s\), \d+ skipped, )(\d+\.\d s|\d+ s|\d+ min \d+ s|\d+ h \d+ min))");
  std::istringstream lines(out);
  std::string result, line;
  std::smatch m;
  while (std::getline(lines, line)) {
    // `m` points into `line`, so the new text has to be built whole from the groups before the
    // assignment overwrites `line`.
    if (std::regex_match(line, m, progress_line)) line = m.str(1) + "R" + m.str(2) + "T";
    result += line;
    // getline sets eof only when the text ends without a newline, so a newline is put back exactly
    // where there was one. An output that ends in an unfinished line, such as a prompt, stays
    // unfinished.
    if (!lines.eof()) result += '\n';
  }
  return result;
}

std::string after_settings(const std::string& out) {
  // Everything after the settings block's closing rule, progress lines masked.
  const std::string rule(62, '=');
  auto first = out.find(rule);
  // Searching from behind the first rule finds the closing one. With no rule at all, `first` is
  // npos and the sum wraps round to 61; that search fails too, and the output is returned whole.
  auto second = out.find(rule, first + rule.size());
  // The added 1 steps over the newline that ends the closing rule.
  return masked(second == std::string::npos ? out : out.substr(second + rule.size() + 1));
}

// The baseline for the other tests: no log exists beforehand, so no question is asked and the
// output goes straight from the settings to the posting.
TEST(UploadRun, FullRunSendsEveryRowAndLogsEveryProduct) {
  Upload u(THREE_ROWS);
  RunResult r = u.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(after_settings(r.out), "Posting 3 products\n" + posted_line(3, 3, 0) + summary_tail(3));
  // After a complete run the log holds the SKU list alone, without the "unfinished" and "server"
  // members that a failed run leaves, and without a newline at the end.
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2", "A3"]})");

  auto creates = u.creates();
  ASSERT_EQ(creates.size(), 3u);
  // Columns under their lower-cased names, in file order; the image never sent.
  EXPECT_EQ(creates[0].body, R"({"sku":"A1","name":"Chair","price":"10"})");
  // Index 2 is A3 because the empty line in the file led to no request.
  EXPECT_EQ(creates[2].body, R"({"sku":"A3","name":"Lamp","price":"30"})");
  for (const auto& c : creates) EXPECT_EQ(c.authorization, "Bearer " + TOKEN);

  // Extra content for every created product, the empty values included.
  auto kivs = u.kivs();
  // The ids in the paths are those the sandbox gave the products, 1 to 3 in the order of creation.
  // The column "kiv:link:en" becomes a nested object, "link" holding "en".
  ASSERT_EQ(kivs.size(), 3u);
  EXPECT_EQ(kivs[0].path, "/api/v2/products/1/kiv-data/");
  EXPECT_EQ(kivs[0].body, R"({"custom":"x1","link":{"en":"l1"}})");
  EXPECT_EQ(kivs[2].path, "/api/v2/products/3/kiv-data/");
  EXPECT_EQ(kivs[2].body, R"({"custom":"","link":{"en":""}})");

  // One login, with the token, before anything else.
  auto all = u.service.sandbox().requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path, "/api/v2/auth/me/");
}

// What counts is whether the header has kiv columns, not whether the cells are filled: A3 in
// THREE_ROWS has empty cells and still gets its request.
TEST(UploadRun, FileWithoutKivColumnsNeverSendsExtraContent) {
  Upload u("sku,name\nA1,Chair\nA2,Table\n");
  RunResult r = u.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(u.creates().size(), 2u);
  EXPECT_TRUE(u.kivs().empty());
}

// A column after "sku" that lower-cases to it would be sent in place of the SKU checked and
// logged: refused before anything is sent. Other collisions send the later value in the earlier
// place, which makes the exact column's value the one sent when it comes later.
TEST(UploadRun, ColumnsSentUnderAMandatoryName) {
  Upload refused("sku,name,SKU\nA1,Chair,B1\n");
  RunResult r = refused.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Column \"SKU\" repeats the column \"sku\" when lower-cased: both would be sent as "
            "\"sku\". Please rename or remove one of them.\n");
  // The header is judged before the login, so even the request that checks the token is missing.
  EXPECT_TRUE(refused.service.sandbox().requests().empty());

  // Here the exact column comes second, so its A1 replaces B1 under the one key "sku". The log
  // must name the same SKU that was sent, A1.
  Upload sku_later("SKU,sku,name\nB1,A1,Chair\n");
  r = sku_later.run();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(sku_later.creates().size(), 1u);
  EXPECT_EQ(sku_later.creates()[0].body, R"({"sku":"A1","name":"Chair"})");
  EXPECT_EQ(read_file(sku_later.log), R"({"posted_skus": ["A1"]})");

  // "Name" takes the second place with n1; the later "name" changes the value to Chair but not the
  // place, so the key still stands before "colour".
  Upload name_later("sku,Name,colour,name\nA1,n1,red,Chair\n");
  r = name_later.run();
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(name_later.creates().size(), 1u);
  EXPECT_EQ(name_later.creates()[0].body, R"({"sku":"A1","name":"Chair","colour":"red"})");
}

TEST(UploadRun, LoginWithCredentialsAndVerboseTrace) {
  Upload u("sku,name\nA1,Chair\n");
  // Started directly because Upload::run logs in with the token, which would win over the user
  // name. The password comes from standard input.
  RunResult r = run_program(
      TOOL, {u.csv, "--server", u.service.url(), "--user", "demo@example.com", "--verbose"},
      "demo\n", "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each text starts at the space after the time stamp, which varies from run to run. The loop
  // checks that the lines are present, not their order.
  for (const char* trace :
       {" Starting CSV validation\n", " checking first line of CSV file\n",
        " converting header of CSV file\n", " Test header row\n",
        " testing all rows to match header and ensure SKU is unique\n", " done validating 1 rows\n",
        " Starting to process CSV for uploading\n",
        " Logging in with credentials demo@example.com\n",
        " writing log_data (0) to the logfile \n", " log_data saved\n", " Posting product 1\n"}) {
    EXPECT_NE(r.out.find(trace), std::string::npos) << trace;
  }
  EXPECT_EQ(r.out.find("Posting KIV data"), std::string::npos);
  // The newline in the search text matters: "demo" also begins the e-mail address, which the trace
  // does show, but there it is followed by "@".
  EXPECT_EQ(r.out.find("demo\n"), std::string::npos) << "the password is never shown";
  auto logins = u.only("/api/v2/auth/login/");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"email":"demo@example.com","password":"demo"})");
}

// A continuing run over a log in the form the tool writes leaves the file as it is, and traces
// its first write as any run does.
TEST(UploadRun, ContinuingALogInItsFormTracesItsFirstWrite) {
  Upload u("sku,name\nA1,Chair\nA2,Table\n");
  // A continued log may name only products this service has, so A1 has to be put there before the
  // run.
  u.on_service({"A1"});
  const std::string logged = R"({"posted_skus": ["A1"]})";
  write_file(u.log, logged);
  // Equal inodes before and after show that the log was written in place; a new file renamed over
  // it would have another inode.
  const ino_t before = inode_of(u.log);
  // Standard input is empty because --if-log-exists answers the log question in advance.
  RunResult r = u.run("", {"--verbose", "--if-log-exists", "continue"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The number in brackets is the count of SKUs already in the log: 1 here, 0 in the credentials
  // test, which starts without a log.
  const std::string first = " writing log_data (1) to the logfile \n";
  const std::size_t at = r.out.find(first);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The next trace line is the save, time-stamped like every other.
  const std::size_t next = at + first.size();
  const std::size_t saved = r.out.find(" log_data saved\n", next);
  ASSERT_NE(saved, std::string::npos) << r.out;
  // `saved` is the position of the space before "log_data", so adding the length gives the newline
  // that ends that line. If it is also the first newline after `next`, no other line stands
  // between the two.
  EXPECT_EQ(r.out.find('\n', next), saved + std::string(" log_data saved").size()) << r.out;
  EXPECT_EQ(r.out.find("holds log_data"), std::string::npos) << r.out;
  EXPECT_EQ(inode_of(u.log), before);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2"]})");
  ASSERT_EQ(u.creates().size(), 1u);
  EXPECT_EQ(u.creates()[0].body, R"({"sku":"A2","name":"Table"})");
}

TEST(UploadRun, TokenWinsAndIsShownShortened) {
  // Upload::run supplies the token and the extra arguments add a user, so both ways to log in are
  // open at once. The trace shows the start of the token followed by dots, and the login path for
  // credentials stays unused.
  Upload u("sku,name\nA1,Chair\n");
  RunResult r = u.run("", {"--user", "demo@example.com", "--verbose"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" Logging in with token demo-token...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(TOKEN), std::string::npos);
  EXPECT_TRUE(u.only("/api/v2/auth/login/").empty());
}

// The rule above the question has 56 dashes and the one below the choices 55; the two widths are
// not interchangeable in an exact comparison.
const std::string LOG_BLOCK_HEAD = std::string(56, '-') + "\n LOG FILE EXISTS: ";

// Ends without a newline, because the answer is typed behind the prompt. Piped input is not
// echoed, so the tool's next text follows on the same line, and callers append it directly. The
// word is "rows" for a count of 1 too.
std::string log_block(const std::string& path, int rows) {
  return LOG_BLOCK_HEAD + path + "  (" + std::to_string(rows) +
         " rows already processed).\n\t r: run with existing logfile\n\t d: delete logfile and "
         "process all items\n\t x: exit\n" +
         std::string(55, '-') + "\nWhat would you like to do?: ";
}

// Letter case does not matter for r and d, but the answer has to be that one letter: "r " with a
// space leaves the tool, as "x" and "exit" do. Leaving counts as success, with status 0 and the
// log unchanged.
TEST(UploadResume, AnswersToTheLogQuestion) {
  const std::string existing = R"({"posted_skus": ["A1"]})";
  struct Case {
    const char* answer;
    int status;
    std::string after_prompt;
    int creates;
    std::string log;
  } cases[] = {
      {"r", 0,
       "Continue uploading using the logfile, previously uploaded items will not be processed.\n"
       "1 row is left out because the resume log holds its SKU.\n"
       "Posting 2 products\n" +
           posted_line(2, 2, 0) + summary_tail(2),
       2, R"({"posted_skus": ["A1", "A2", "A3"]})"},
      {"R", 0,
       "Continue uploading using the logfile, previously uploaded items will not be processed.\n"
       "1 row is left out because the resume log holds its SKU.\n"
       "Posting 2 products\n" +
           posted_line(2, 2, 0) + summary_tail(2),
       2, R"({"posted_skus": ["A1", "A2", "A3"]})"},
      {"d", 0,
       "Delete logfile and proceed with full upload.\nPosting 3 products\n" + posted_line(3, 3, 0) +
           summary_tail(3),
       3, R"({"posted_skus": ["A1", "A2", "A3"]})"},
      {"D", 0,
       "Delete logfile and proceed with full upload.\nPosting 3 products\n" + posted_line(3, 3, 0) +
           summary_tail(3),
       3, R"({"posted_skus": ["A1", "A2", "A3"]})"},
      {"x", 0, "Exit script, no changes will be made to your data.\n", 0, existing},
      {"exit", 0, "Exit script, no changes will be made to your data.\n", 0, existing},
      {"r ", 0, "Exit script, no changes will be made to your data.\n", 0, existing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets a service and folder of its own. For d and D the service must not have A1:
    // the full upload sends it again, and an existing SKU would be skipped and left out of the
    // log.
    Upload u(THREE_ROWS);
    // Continued, the log's products must be on this service.
    if (std::string("rR").find(c.answer) != std::string::npos) u.on_service({"A1"});
    std::ofstream(u.log, std::ios::binary) << existing;
    RunResult r = u.run(std::string(c.answer) + "\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(after_settings(r.out), log_block(u.log, 1) + c.after_prompt);
    EXPECT_EQ(u.creates().size(), static_cast<std::size_t>(c.creates));
    EXPECT_EQ(read_file(u.log), c.log);
  }
}

// Both runs use the same Upload, so the second meets the log and the products of the first. The
// request count covers both runs: it stays at 3 when the second creates nothing.
TEST(UploadResume, RerunAfterCompleteRunPostsNothing) {
  Upload u(THREE_ROWS);
  ASSERT_EQ(u.run().status, 0);
  RunResult r = u.run("r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // With more than one row the sentence changes to "rows are" and "their SKUs"; the answer test
  // above covers the form for a single row.
  EXPECT_NE(masked(r.out).find("3 rows are left out because the resume log holds their SKUs.\n"
                               "Posting 0 products\n" +
                               posted_line(0, 0, 0) + summary_tail(0)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(u.creates().size(), 3u);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2", "A3"]})");
}

// A log that cannot be parsed does not stop the run. Its bytes are moved aside under the added
// ending ".unreadable" before a new log is written; a file of zero bytes has nothing to keep, so
// that second message is left out.
TEST(UploadResume, UnreadableLogsStartAfreshAndAreKept) {
  struct Case {
    const char* what;
    std::string bytes;
    bool kept;
  } cases[] = {{"zero bytes", "", false},
               {"not JSON", "{\"posted_skus\": [\"A1\"", true},
               {"not UTF-8", "\xff\xfe", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u("sku,name\nA1,Chair\n");
    std::ofstream(u.log, std::ios::binary) << c.bytes;
    RunResult r = u.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Could not read logfile, using empty log.\n" +
                         (c.kept ? "The unreadable file was kept as " + u.log + ".unreadable.\n"
                                 : std::string()));
    // No question is asked although a file exists, since there are no records to continue from.
    EXPECT_EQ(r.out.find("What would you like to do?"), std::string::npos);
    EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1"]})");
    if (c.kept) {
      EXPECT_EQ(read_file(u.log + ".unreadable"), c.bytes);
    }
  }
}

// --logfile naming any file that is not a log (here the shop's other export) never destroys it.
TEST(UploadResume, LogfileNamingAnotherFileKeepsIt) {
  Upload u("sku,name\nA1,Chair\n");
  const std::string other = u.dir.write("other.csv", "id;title\n1;x\n");
  RunResult r = u.run("", {"--logfile", other});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(other + ".unreadable"), "id;title\n1;x\n");
  EXPECT_EQ(read_file(other), R"({"posted_skus": ["A1"]})");
}

// The tool changes the SKU list and carries the rest over: the members around it keep their order,
// and the escape in "note", six plain characters in this raw string, comes back as an escape.
TEST(UploadResume, OtherMembersAreKeptWhenContinued) {
  Upload u("sku,name\nA1,Chair\nA2,Table\n");
  u.on_service({"A1"});
  std::ofstream(u.log, std::ios::binary)
      << R"({"run": {"by": "ops", "n": 1}, "posted_skus": ["A1"], "note": "caf\u00e9"})";
  RunResult r = u.run("r\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(u.log),
            R"({"run": {"by": "ops", "n": 1}, "posted_skus": ["A1", "A2"], "note": "caf\u00e9"})");
}

// "[1, 2]" parses as JSON but is an array, not an object with a SKU list. Unlike unreadable bytes,
// it is not moved aside: the run ends with status 1 and names the file.
TEST(UploadResume, LogOfAnotherShapeIsRefusedUntouched) {
  Upload u("sku,name\nA1,Chair\n");
  std::ofstream(u.log, std::ios::binary) << "[1, 2]";
  RunResult r = u.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(u.log), std::string::npos) << r.err;
  EXPECT_EQ(read_file(u.log), "[1, 2]");
  EXPECT_TRUE(u.creates().empty());
}

TEST(UploadResume, QuestionComesOnlyAfterASuccessfulLogin) {
  Upload u("sku,name\nA1,Chair\n");
  std::ofstream(u.log, std::ios::binary) << R"({"posted_skus": []})";
  // The answer "r" is waiting on standard input, so a question asked too early would be answered
  // and show up in the output.
  RunResult r =
      run_program(TOOL, {u.csv, "--server", u.service.url(), "--token", "wrong-token-xyz"}, "r\n",
                  "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("LOG FILE EXISTS"), std::string::npos);
  EXPECT_NE(r.err.find("401"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wrong-token-xyz"), std::string::npos) << "the token is never shown whole";
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": []})");
}

// The log is tried before the first create, so that no product can be made without a place to
// record it.
TEST(UploadResume, LogThatCannotBeWrittenStopsBeforeAnyProduct) {
  Upload u("sku,name\nA1,Chair\n");
  RunResult r = u.run("", {"--logfile", "/nonexistent-morv-dir/x.log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Could not write logfile /nonexistent-morv-dir/x.log: No such file or "
            "directory.\n");
  EXPECT_TRUE(u.creates().empty());
}

// A folder, a device or a FIFO at the log's path is refused before the login: reading it
// would never end (or never start), and writing it would lose every record.
TEST(UploadResume, LogPathThatIsNotARegularFileIsRefusedBeforeTheLogin) {
  Upload u("sku,name\nA1,Chair\n");
  const std::string fifo = u.dir.file("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Four ways to be no regular file: /dev/null takes writes and drops them, /dev/full fails them
  // for lack of space, a folder cannot be written as a file, and a FIFO can block on opening. They
  // share one service, which must have seen no request after each of them.
  for (const std::string& log :
       {std::string("/dev/null"), std::string("/dev/full"), u.dir.path(), fifo}) {
    SCOPED_TRACE(log);
    RunResult r = u.run("", {"--logfile", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Logfile " + log + " is not a regular file; choose another --logfile.\n");
    EXPECT_TRUE(u.service.sandbox().requests().empty());
  }
}

// A skipped row counts as done but not as created: 3 of 3 posted, 1 skipped, 2 created. It gets no
// extra content and no place in the log, so a later run tries it again.
TEST(UploadDuplicates, DuplicateOnTheServiceIsSkippedAndNotLogged) {
  morv::sandbox::Config config;
  config.existing_skus = {"A2"};
  Upload u(THREE_ROWS, config);
  RunResult r = u.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "SKU A2 already exists on the system, skipping.\n"
            "1 Products where skipped because the SKU already exists.\n");
  EXPECT_EQ(after_settings(r.out), "Posting 3 products\n" + posted_line(3, 3, 1) + TILDES +
                                       "\n2 Products where created on the system.\n" + TILDES +
                                       "\n");
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A3"]})");
  EXPECT_EQ(u.kivs().size(), 2u);

  // The rerun sends it again and skips it again.
  RunResult again = u.run("r\n");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err,
            "SKU A2 already exists on the system, skipping.\n"
            "1 Products where skipped because the SKU already exists.\n");
  // Three creates from the first run and one from the second: A1 and A3 are held by the log, A2 is
  // not.
  EXPECT_EQ(u.creates().size(), 4u);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A3"]})");
}

// A created product whose extra content failed is recorded at once and kept unfinished: the
// continuing run delivers its extra content and never creates it again.
TEST(UploadFailures, KivFailureThenRerunDeliversTheExtraContent) {
  morv::sandbox::Config config;
  // The first extra-content request succeeds and the second fails. That is the one for A2, which
  // was created with id 2.
  config.fail_kiv_after = 1;
  Upload u(THREE_ROWS, config);
  RunResult r = u.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/api/v2/products/2/kiv-data/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("500"), std::string::npos) << r.err;
  // "unfinished" maps the SKU to the id the service gave it, which the next run needs for the path
  // of the extra content. The id means something on one service only, so the address is stored
  // with it.
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2"], "unfinished": {"A2": 2}, )"
                              R"("server": ")" +
                                  u.service.url() + R"("})");

  // The rerun meets the service as the failed run left it: A1 and A2 exist, A2 without its
  // extra content. It answers at another address now, which the log is told (the log names
  // the service whose ids it holds by its address).
  morv::sandbox::Config after;
  after.existing_skus = {"A1", "A2"};
  StartedSandbox service(after);
  std::string moved = read_file(u.log);
  // The find must succeed, as replace throws when given npos; the check of the log's exact text
  // above shows that the address is in it.
  moved.replace(moved.find(u.service.url()), u.service.url().size(), service.url());
  write_file(u.log, moved);
  // Upload::run would go to the first service, so the tool is started directly with the address of
  // the second.
  RunResult again = run_program(TOOL, {u.csv, "--server", service.url(), "--token", TOKEN}, "r\n",
                                "", {{"NO_COLOR", "1"}});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_NE(again.out.find("Posting 1 products\n"), std::string::npos) << again.out;
  // A2 is reported as finished, not created, so the count of created products is 1, for A3 alone.
  EXPECT_NE(again.out.find("1 products left unfinished by an earlier run were finished.\n" +
                           summary_tail(1)),
            std::string::npos)
      << again.out;
  std::vector<std::string> posted;
  for (const auto& q : service.sandbox().requests()) {
    if (q.method == "POST") posted.push_back(q.path);
  }
  // The order matters as much as the paths: the leftover of A2 is delivered first, then A3 is
  // created and gets id 3 after the two existing products.
  EXPECT_EQ(posted, (std::vector<std::string>{"/api/v2/products/2/kiv-data/", "/api/v2/products/",
                                              "/api/v2/products/3/kiv-data/"}));
  auto products = service.sandbox().products();
  // The list counts from 0, so index 1 is A2.
  EXPECT_EQ(products[1]["kiv_data"], json::parse(R"({"custom":"x2","link":{"en":"l2"}})"));
  // With nothing left unfinished, both "unfinished" and "server" are gone from the log.
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2", "A3"]})");
}

TEST(UploadFailures, JudgedFailureMidRunKeepsTheLogOfWhatWasCreated) {
  morv::sandbox::Config config;
  // A1 and A2 are created and the third create fails. No id came back for A3, so the log holds
  // null where the failed extra content of A2 left its id 2.
  config.fail_create_after = 2;
  Upload u(THREE_ROWS, config);
  RunResult r = u.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("POST /api/v2/products/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("500"), std::string::npos) << r.err;
  // The closing summary belongs to completed runs; a run stopped by a failure does not print it.
  EXPECT_EQ(r.out.find("Products where created"), std::string::npos);
  // A3's create failed with a 500: whether the service created it is unknown.
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2"], "unfinished": {"A3": null}, )"
                              R"("server": ")" +
                                  u.service.url() + R"("})");
}

TEST(UploadFailures, NothingListening) {
  Upload u("sku,name\nA1,Chair\n");
  RunResult r = run_program(TOOL, {u.csv, "--server", "http://127.0.0.1:1", "--token", TOKEN}, "",
                            "", {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/api/v2/auth/me/"), std::string::npos) << r.err;
  // The login fails first, so the run never gets as far as creating a log.
  EXPECT_FALSE(file_exists(u.log));
}

TEST(UploadEncoding, NonAsciiSkusAreEscapedInTheLog) {
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and the "e" of "e-1" is one.
  Upload u(
      "sku,name\nGr\xc3\xb6\xc3\x9f"
      "e-1,Chair\n\xf0\x9f\xaa\x91-2,Stool\n");
  RunResult r = u.run();
  ASSERT_EQ(r.status, 0) << r.err;
  // The log is plain ASCII. A character beyond U+FFFF takes two escapes: U+1FA91 less 0x10000 is
  // 0xFA91, whose upper bits 0x3E give d83e and whose lower ten bits 0x291 give de91.
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["Gr\u00f6\u00dfe-1", "\ud83e\ude91-2"]})");
}

TEST(UploadEncoding, Latin1FileIsSentAsUtf8) {
  // The fallback is offered when the first line is not UTF-8; then the whole file is ISO-8859-1.
  Upload u(
      "sku,name,Gr\xd6\xdf"
      "e\nA1,Caf\xe9,L\n");
  // "Yes" accepts the offered fallback encoding.
  RunResult r = u.run("Yes\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto creates = u.creates();
  ASSERT_EQ(creates.size(), 1u);
  // The column name is converted and then lower-cased beyond ASCII: byte d6 is U+00D6, its small
  // form U+00F6, in UTF-8 c3 b6. Values are converted but keep their case, as the capital C shows.
  EXPECT_EQ(creates[0].body,
            "{\"sku\":\"A1\",\"name\":\"Caf\xc3\xa9\",\"gr\xc3\xb6\xc3\x9f"
            "e\":\"L\"}");
}

TEST(UploadExamples, ShippedExamplesUploadWhole) {
  struct Case {
    const char* file;
    // The number of data rows in the example file. Adding or removing a row there means changing
    // it here; the same number is expected for extra content, so the examples need their kiv
    // columns.
    std::size_t products;
  } cases[] = {{"products.csv", 20}, {"products-semicolon.csv", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Upload u(read_file(std::string(MORV_SOURCE_DIR) + "/examples/" + c.file));
    RunResult r = u.run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(u.creates().size(), c.products);
    EXPECT_EQ(u.kivs().size(), c.products);
    auto first = json::parse(u.creates()[0].body);
    EXPECT_FALSE(first.contains("image"));
    EXPECT_TRUE(first.contains("description"));
  }
}

}  // namespace
}  // namespace morv::testing

namespace morv::testing {
namespace {

// The file is re-saved while the tool waits at the log question: what would be sent was never
// checked, so nothing is. Also when the change keeps the size and the modification time.
TEST(UploadInput, ChangedAfterTheCheckIsNotSent) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string reason;
  } cases[] = {
      {"columns swapped",
       [](const std::string& csv) { std::ofstream(csv) << "name,sku\nChair,A1\nTable,A2\n"; },
       "(it was modified)"},
      {"replaced by another file",
       [](const std::string& csv) {
         // Written under another name and renamed over the CSV, so that the path leads to a
         // different file. Writing through the old name would test the first case again.
         std::ofstream(csv + ".new") << "sku,name\nA1,Chair\nA2,Table,x\n";
         std::rename((csv + ".new").c_str(), csv.c_str());
       },
       "(another file took its place)"},
      {"same size and time, other bytes",
       [](const std::string& csv) {
         // The times are noted before the write, which changes them, and put back afterwards.
         struct stat before {};
         ::stat(csv.c_str(), &before);
         {
           // Opening for reading and writing does not truncate, so the other bytes stay. The inner
           // block closes the stream before the times are restored; a later flush would set a new
           // modification time.
           std::fstream f(csv, std::ios::in | std::ios::out | std::ios::binary);
           // The header "sku,name" and its newline take bytes 0 to 8, so byte 9 is the "A" of A1.
           // One byte replaces one, and the size stays the same.
           f.seekp(9);
           f << "B";  // A1 becomes B1
         }
         // With size and modification time as before, the tool can tell the change by the
         // contents, which is the reason expected in this case.
         timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, csv.c_str(), times, 0);
       },
       "(its bytes differ from those checked)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u("sku,name\nA1,Chair\nA2,Table\n");
    // An empty SKU list is enough to raise the log question, which holds the tool between its
    // check of the CSV and the upload.
    std::ofstream(u.log) << R"({"posted_skus": []})";
    // A Subprocess can be paused at the prompt, where the file has to change; a plain run would
    // hand over the answer from the start.
    Subprocess child(TOOL, {u.args(), "", {{"NO_COLOR", "1"}}});
    ASSERT_TRUE(child.wait_for_output("What would you like to do?: ", std::chrono::seconds(20)));
    // The change has to be complete before the answer is sent, because the answer lets the tool go
    // on to the upload.
    c.change(u.csv);
    child.write_stdin("r\n");
    child.close_stdin();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.err(), u.csv + " changed after it was checked " + c.reason +
                               "; nothing was sent. Run the command again to check it anew.\n");
    EXPECT_TRUE(u.creates().empty());
  }
}

}  // namespace
}  // namespace morv::testing
