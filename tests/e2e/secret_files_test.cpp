// Secrets read from files or standard input, and kept out of the process list: the built
// binary driven as a user would.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

// Drives the built upload program with its credentials in a file, on standard input or among its
// arguments, and checks that they work and are not repeated. A test makes an Upload with a CSV
// text and a service to post to, passes the credential options to run_with, then compares exit
// status, output and the creates the service received. The process-list test starts the program
// through Subprocess instead, because it must look at it while it runs.
const std::string THREE_ROWS = "sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n";

// A run without --token: the credentials come from `extra`.
RunResult run_with(Upload& u, const std::string& input, const std::vector<std::string>& extra) {
  std::vector<std::string> args{u.csv, "--server", u.service.url()};
  args.insert(args.end(), extra.begin(), extra.end());
  // NO_COLOR keeps colour codes out of the output, so its texts can be compared exactly.
  return run_program(TOOL, args, input, "", {{"NO_COLOR", "1"}});
}

TEST(SecretFiles, TokenOrPasswordFromAFile) {
  morv::sandbox::Config config;
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> extra;
    const char* secret;
  } cases[] = {
      {"token, CRLF line break", TOKEN + "\r\n", {"--token-file"}, TOKEN.c_str()},
      {"token, no line break", TOKEN, {"--token-file"}, TOKEN.c_str()},
      {"password",
       config.password + "\n",
       {"--user", config.user, "--password-file"},
       config.password.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u(THREE_ROWS);
    // The file's path is known only once this round's Upload exists, so it is added here; it goes
    // last, as the value of the option that ends c.extra.
    std::vector<std::string> extra = c.extra;
    extra.push_back(u.dir.write("secret", c.file));
    RunResult r = run_with(u, "", extra);
    ASSERT_EQ(r.status, 0) << r.err;
    // One create per row shows that the service took the credential, so a final LF or CRLF was not
    // sent as part of it.
    EXPECT_EQ(u.creates().size(), 3u);
    EXPECT_EQ(r.err, "");
    if (c.extra[0] == "--token-file") {
      EXPECT_NE(r.out.find("demo-token...\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(TOKEN), std::string::npos) << r.out;
    }
  }
}

// "-" reads one line of standard input and not a byte more: the answer to the resume-log
// question follows it on the same input.
TEST(SecretFiles, TokenOnStandardInputThenTheAnswerToAQuestion) {
  Upload u(THREE_ROWS);
  u.on_service({"A1"});
  write_file(u.log, R"({"posted_skus": ["A1"]})");
  // The first line is the token, the second the answer. If reading the token took more than its
  // own line, "r" would be lost and the question would find the input at its end.
  RunResult r = run_with(u, TOKEN + "\nr\n", {"--token-file", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("r: run with existing logfile"), std::string::npos) << r.out;
  ASSERT_EQ(u.creates().size(), 2u);
  EXPECT_EQ(u.creates()[0].authorization, "Bearer " + TOKEN);
  EXPECT_EQ(read_file(u.log), R"({"posted_skus": ["A1", "A2", "A3"]})");
}

// Usage errors name the option and the file, never what the file holds.
TEST(SecretFiles, FilesThatHoldNoSingleLineAreUsageErrors) {
  const std::string secret = "s3cret-of-line-one";
  Upload u(THREE_ROWS);
  const std::string empty = u.dir.write("empty", "");
  const std::string blank = u.dir.write("blank", "\r\n");
  const std::string two = u.dir.write("two", secret + "\nsecond\n");
  // One final line break is allowed, as in `token` below; a second one makes an empty second line
  // and counts as more than one.
  const std::string trailing = u.dir.write("trailing", secret + "\n\n");
  const std::string token = u.dir.write("token", secret + "\n");
  const std::string missing = u.dir.file("missing");
  struct Case {
    std::vector<std::string> extra;
    std::string input;
    // The cases that clash name a one-line file or supply two lines of input, so the clash itself
    // is the only thing left to refuse.
    std::string message;
  } cases[] = {
      {{"--token-file", empty},
       "",
       "--token-file " + empty + " is empty; it must hold the token on one line"},
      {{"--token-file", blank},
       "",
       "--token-file " + blank + " is empty; it must hold the token on one line"},
      {{"--token-file", two},
       "",
       "--token-file " + two +
           " holds more than one line; it must hold the token alone on one line"},
      {{"--user", "u@example.com", "--password-file", trailing},
       "",
       "--password-file " + trailing +
           " holds more than one line; it must hold the password alone on one line"},
      {{"--token-file", missing},
       "",
       "cannot read --token-file " + missing + ": No such file or directory"},
      {{"--token-file", u.dir.path()},
       "",
       "cannot read --token-file " + u.dir.path() + ": Is a directory"},
      {{"--token-file", "-"},
       "",
       "--token-file - (standard input) is empty; it must hold the token on one line"},
      {{"--token", secret, "--token-file", token},
       "",
       "--token and --token-file cannot be given together"},
      {{"--password=" + secret, "--password-file", token},
       "",
       "--password and --password-file cannot be given together"},
      {{"--token-file", "-", "--password-file", "-"},
       secret + "\n" + secret + "\n",
       "--token-file and --password-file cannot both read standard input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = run_with(u, c.input, c.extra);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "morv-upload: error: " + c.message +
                         "\nUsage: morv-upload [OPTIONS] csv (see --help)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  // The cases share one service, so an empty list here shows that none of them reached it.
  EXPECT_TRUE(u.service.sandbox().requests().empty());
}

std::string command_line_of(pid_t pid) {
  // Linux ends each argument here with a NUL byte. Reading through iterators into a std::string
  // keeps what follows the first NUL, so find() searches all the arguments.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// While an upload runs (its first request held by the service), the process list shows the
// options but not the values of --token and --password, in either form.
TEST(SecretFiles, ProcessListShowsNoSecretWhileTheUploadRuns) {
  const std::string password = "pass-word-in-argv";
  const std::vector<std::string> forms[] = {
      {"--token", TOKEN, "--password=" + password},
      {"--token=" + TOKEN, "--password", password},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form[0]);
    Upload u(THREE_ROWS);
    // Comes before the program starts; otherwise the run could be over before its command line is
    // read.
    u.service.sandbox().hold_responses();
    std::vector<std::string> args{u.csv, "--server", u.service.url(), "--user", "u@example.com"};
    args.insert(args.end(), form.begin(), form.end());
    Subprocess child(TOOL, {args, "", {{"NO_COLOR", "1"}}});
    child.close_stdin();
    ASSERT_TRUE(u.service.sandbox().wait_for_in_flight(1, std::chrono::seconds(30)));
    const std::string shown = command_line_of(child.pid());
    // Released only after the command line is read, and before child.wait(), which would otherwise
    // wait for a program that is itself waiting for the service.
    u.service.sandbox().release_responses();
    // Rules out an empty read as well, with which the two searches for the secrets would pass.
    EXPECT_NE(shown.find("--token"), std::string::npos) << "the options stay";
    EXPECT_NE(shown.find("--password"), std::string::npos);
    EXPECT_EQ(shown.find(TOKEN), std::string::npos);
    EXPECT_EQ(shown.find(password), std::string::npos);
    EXPECT_EQ(child.wait(), 0) << child.err();
    EXPECT_EQ(u.creates().size(), 3u);
  }
}

}  // namespace
}  // namespace morv::testing
