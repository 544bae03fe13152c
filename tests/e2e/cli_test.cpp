// The command line, prompts, settings summary and encoding test, driven through the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scratch.h"
#include "subprocess.h"
#include "tool.h"

namespace morv::testing {
namespace {

const std::string RULE(62, '=');

RunResult tool(const std::vector<std::string>& args, const std::string& input = "",
               const std::string& cwd = "") {
  return run_program(TOOL, args, input, cwd, {{"NO_COLOR", "1"}});
}

std::string summary(const std::string& server, const std::string& who, const std::string& input,
                    const std::string& log, const std::string& verbose = "False") {
  return RULE + "\nRunning utility with these settings\n\n" + "\tServer               " + server +
         "\n\tUsername/token       " + who + "\n\tInput File           " + input +
         "\n\tLog File             " + log + "\n\tVerbose Logging      " + verbose + "\n" + RULE +
         "\n";
}

TEST(CliHelp, HelpShowsEveryOptionWithItsText) {
  RunResult r = tool({"--help"});
  EXPECT_EQ(r.status, 0);
  // Descriptions are wrapped to fit 80 columns: compared with the line breaks and indents
  // between their words taken out.
  std::string text;
  for (char c : r.out) {
    const bool blank = c == ' ' || c == '\n';
    if (!(blank && !text.empty() && text.back() == ' ')) text += blank ? ' ' : c;
  }
  for (const char* words :
       {"morv-upload", "0.0.3", "Creates products from a CSV file",
        "(default server: api.morv.example)", "Developer documentation and support",
        "Logs the uploaded items. Default=<csv file>.log", "API server to connect to",
        "Your registered email on the system.", "Password (ignored if <token> is used)",
        "Alternative to user/pass, you can use a UAT token to authenticate.",
        "Prints out more detailed usage-information.", "--logfile", "--server", "--user",
        "--password", "--token", "--verbose", "csv"}) {
    EXPECT_NE(text.find(words), std::string::npos) << words;
  }
  EXPECT_EQ(tool({"-h"}).out, r.out);
}

TEST(CliHelp, Version) {
  RunResult r = tool({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "morv-upload 0.0.3\n");
}

TEST(CliUsage, UsageErrorsEndWithStatusTwo) {
  ScopedTempDir dir;
  std::string csv = dir.write("items.csv", "sku,name\nA1,Chair\n");
  const std::string input_link = dir.file("link.log");
  ASSERT_EQ(::symlink("items2.csv", input_link.c_str()), 0);
  // An input reached through a link, whose default log path links to the same file.
  const std::string linked_csv = dir.file("linked.csv");
  ASSERT_EQ(::symlink("items.csv", linked_csv.c_str()), 0);
  ASSERT_EQ(::symlink("items.csv", (linked_csv + ".log").c_str()), 0);
  const std::string fifo = dir.file("fifo.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir.file("x.csv");
  ASSERT_EQ(::symlink("/dev/null", device.c_str()), 0);
  const char* not_regular =
      "not a regular file (a pipe or a device cannot be checked and then read again)";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no argument", {}, "csv is required"},
      {"unknown option", {csv, "--colour"}, "--colour"},
      {"two files", {csv, csv}, "error"},
      {"option without value", {csv, "--user"}, "--user"},
      {"missing input", {dir.file("nope.csv")}, "No such file or directory"},
      {"folder as input", {dir.path() + "/"}, "error"},
      {"other scheme", {csv, "--server", "ftp://files.example"}, "ftp"},
      {"empty port", {csv, "--server", "http://127.0.0.1:"}, "followed by a port number"},
      {"user information", {csv, "--server", "http://alice:s3cret@host"}, "user information"},
      {"query", {csv, "--server", "https://h/api?x=1"}, "a query"},
      {"log is the input", {csv, "--logfile", csv}, "is the input file itself"},
      {"log is the input through a link",
       {dir.write("items2.csv", "sku,name\n"), "--logfile", input_link},
       "is the input file itself"},
      {"default log is a link to the input",
       {linked_csv},
       "the resume log " + linked_csv + ".log is the input file itself"},
      {"token with a line break",
       {csv, "--token", "s3cret-token\n"},
       "--token ends with a line break; remove it"},
      {"token carrying a header",
       {csv, "--token", "s3cret\r\nX-Injected: yes"},
       "--token holds a line break, which it cannot carry"},
      {"token with an escape",
       {csv, "--token", "s3cret\x1b[2J"},
       "--token holds a control character"},
      {"user with an escape",
       {csv, "--user", "me\x1b]0;x\x07@example.com"},
       "--user holds a control character"},
      {"value that begins with a dash",
       {csv, "--password", "-secret"},
       "--password needs a value; to give one that begins with \"-\", write --password=VALUE"},
      {"option taken for a value",
       {csv, "--token", "t", "--user", "--verbose"},
       "--user needs a value"},
      {"option taken for the journal",
       {csv, "--existing", "update", "--journal", "--plan"},
       "--journal needs a value"},
      {"FIFO without a writer as input", {fifo}, not_regular},
      {"device through a link as input", {device}, not_regular},
      {"device as input", {"/dev/zero"}, not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("morv-upload: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "a password is never repeated";
  }
  // The input file is never touched by a refused command line.
  EXPECT_EQ(read_file(csv), "sku,name\nA1,Chair\n");
}

TEST(CliUsage, PasswordThatStartsWithDashIsAcceptedWithEquals) {
  ScopedTempDir dir;
  std::string txt = dir.write("items.txt", "sku,name\n");
  RunResult r = tool({txt, "--user", "me@example.com", "--password=-secret"});
  EXPECT_EQ(r.status, 1);  // past the command line: the suffix test refuses the .txt input
  EXPECT_EQ(r.err, txt + " is not a valid *.csv file.\n");
}

// Inputs named *.txt pass the command line and stop at the first validation step, after the
// summary, so these runs need no service.
// A name that ends in ".csv" but for its case keeps the message as it is and gets a line on
// what to do; any other name only the message.
TEST(CliUsage, UpperCaseCsvNameGetsAHint) {
  ScopedTempDir dir;
  struct Case {
    std::string name;
    std::string hint;
  } cases[] = {
      {"Export.CSV",
       "Only a name ending in \".csv\" (lower case) is read; rename the file: mv "
       "DIR/Export.CSV DIR/Export.csv\n"},
      {"Mein Export.Csv",
       "Only a name ending in \".csv\" (lower case) is read; rename the file: "
       "mv 'DIR/Mein Export.Csv' 'DIR/Mein Export.csv'\n"},
      {"export.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write(c.name, "sku,name\nA1,Chair\n");
    RunResult r = tool({path, "--token", "tok", "--server", "http://127.0.0.1:9", "--quiet"});
    EXPECT_EQ(r.status, 1);
    std::string hint = c.hint;
    for (auto at = hint.find("DIR"); at != std::string::npos; at = hint.find("DIR", at)) {
      hint.replace(at, 3, dir.path());
    }
    EXPECT_EQ(r.err, path + " is not a valid *.csv file.\n" + hint);
  }
}

TEST(CliCredentials, PromptsAndSummary) {
  ScopedTempDir dir;
  dir.write("data/items.txt", "sku,name\nA1,Chair\n");
  const std::string input = "data/items.txt";
  const std::string log = "data/items.txt.log";
  const std::string refused = input + " is not a valid *.csv file.\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string answers;
    std::string prompts;
    std::string who;
  } cases[] = {
      // Never more than half of a token, and at most 10 characters.
      {"token only", {"--token", "abcdefghijKLMNOP"}, "", "", "abcdefgh..."},
      {"long token", {"--token", "abcdefghijKLMNOPQRSTUVWXYZ"}, "", "", "abcdefghij..."},
      {"short token", {"--token", "abc"}, "", "", "a..."},
      {"user and token",
       {"--user", "me@example.com", "--token", "abcdefghijKLMNOP"},
       "",
       "",
       "me@example.com"},
      {"token wins over a missing password",
       {"--user", "me@example.com", "--token", "t0123456789"},
       "",
       "",
       "me@example.com"},
      {"user and password",
       {"--user", "me@example.com", "--password", "pw"},
       "",
       "",
       "me@example.com"},
      {"password only",
       {"--password", "pw"},
       "me@example.com\n",
       "Email on the system: ",
       "me@example.com"},
      {"user only", {"--user", "me@example.com"}, "pw\n", "Your password: ", "me@example.com"},
      {"nothing given",
       {},
       "me@example.com\npw\n",
       "Email on the system: Your password: ",
       "me@example.com"},
      {"empty user counts as missing",
       {"--user", "", "--password", "pw"},
       "me@example.com\n",
       "Email on the system: ",
       "me@example.com"},
      {"empty token counts as missing",
       {"--token", "", "--user", "u@example.com"},
       "pw\n",
       "Your password: ",
       "u@example.com"},
      {"empty answer is asked again",
       {"--password", "pw"},
       "\n\nme@example.com\n",
       "Email on the system: Email on the system: Email on the system: ",
       "me@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{input};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = tool(args, c.answers, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.prompts + summary("api.morv.example", c.who, input, log));
    EXPECT_EQ(r.err, refused);
  }
}

TEST(CliCredentials, SummaryShowsGivenLogServerAndVerbose) {
  ScopedTempDir dir;
  std::string txt = dir.write("items.txt", "sku,name\n");
  RunResult r = tool({txt, "--token", "tok", "--logfile", "other.log", "--server",
                      "http://127.0.0.1:9/", "--verbose"});
  EXPECT_EQ(r.status, 1);
  std::string expected = summary("http://127.0.0.1:9/", "t...", txt, "other.log", "True");
  ASSERT_EQ(r.out.substr(0, expected.size()), expected);
  // The trace follows: the client's base URL (one trailing slash dropped), then validation.
  EXPECT_NE(r.out.find(" Setting server to http://127.0.0.1:9\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" Starting CSV validation\n"), std::string::npos) << r.out;
}

// An option run keeps the five lines and adds one per setting that differs from the default, in
// the same layout, a long value wrapped within the terminal's width (80 when not on one).
TEST(CliCredentials, SummaryOfAnOptionRunAddsItsSettings) {
  ScopedTempDir dir;
  std::string txt = dir.write("items.txt", "sku,name\n");
  RunResult r = tool({txt,
                      "--token",
                      "tok",
                      "--server",
                      "http://127.0.0.1:9",
                      "--existing",
                      "update",
                      "--missing",
                      "skip",
                      "-j",
                      "8",
                      "--column",
                      "Artikelnummer=sku",
                      "--column",
                      "Bezeichnung der Ware=name",
                      "--column",
                      "Kurzbeschreibung=description",
                      "--column",
                      "Bild=image",
                      "--decimal-comma",
                      "Preis,Gewicht",
                      "--keep-going",
                      "--report",
                      "r.csv"});
  EXPECT_EQ(r.status, 1);
  const std::string expected =
      RULE + "\nRunning utility with these settings\n\n" +
      "\tServer               http://127.0.0.1:9\n\tUsername/token       t...\n\tInput File  "
      "         " +
      txt + "\n\tLog File             " + txt +
      ".log\n\tVerbose Logging      False\n"
      "\tRenamed Columns      Artikelnummer=sku, 'Bezeichnung der Ware=name',\n"
      "\t                     Kurzbeschreibung=description, Bild=image\n"
      "\tDecimal Comma        Preis, Gewicht\n"
      "\tMode                 update (missing: skip, blank cells: keep)\n"
      "\tJobs                 8\n"
      "\tKeep Going           True\n"
      "\tReport               r.csv\n" +
      RULE + "\n";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
}

TEST(CliCredentials, EndOfInputAtAPromptEndsWithStatusOne) {
  ScopedTempDir dir;
  std::string txt = dir.write("items.txt", "sku,name\n");
  RunResult r = tool({txt, "--user", "me@example.com"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Your password: \n");
  EXPECT_EQ(r.err,
            "No answer to \"Your password\": the input ended.\nAdd --password-file FILE or "
            "MORV_PASSWORD, or log in with --token-file FILE or MORV_TOKEN, to answer it without "
            "a terminal.\n");
}

TEST(CliCredentials, InterruptAtAPromptEndsWithStatus130) {
  ScopedTempDir dir;
  std::string txt = dir.write("items.txt", "sku,name\n");
  Subprocess child(TOOL, {{txt}, "", {{"NO_COLOR", "1"}}});
  ASSERT_TRUE(child.wait_for_output("Email on the system: ", std::chrono::seconds(20)));
  child.send_signal(SIGINT);
  EXPECT_EQ(child.wait(), 130);
  EXPECT_EQ(child.err(), "Interrupted.\n");
}

TEST(CliEncoding, FallbackAnswers) {
  ScopedTempDir dir;
  // "Größe" in ISO-8859-1: not UTF-8 in the first line.
  std::string txt = dir.write("items.txt",
                              "sku,name,Gr\xf6\xdf"
                              "e\nA1,Chair,L\n");
  const std::string message =
      "File could not be decoded as UTF-8. Chinese/Hindu might not be parsed correctly if you "
      "continue\n";
  struct Case {
    const char* answer;
    int status;
    bool goes_on;
  } cases[] = {{"Yes", 1, true},  {"yes", 1, true}, {"Y", 1, true},   {"y", 1, true},
               {"YES", 0, false}, {"n", 0, false},  {"no", 0, false}, {"Y ", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RunResult r = tool({txt, "--token", "tok"}, std::string(c.answer) + "\n");
    EXPECT_EQ(r.status, c.status);
    std::string expected_out =
        summary("api.morv.example", "t...", txt, txt + ".log") + "Continue? (Y/N): ";
    EXPECT_EQ(r.out, expected_out);
    EXPECT_EQ(r.err, message + (c.goes_on ? txt + " is not a valid *.csv file.\n" : ""));
  }
}

// A first line longer than 64 MiB (here NUL bytes: a sparse file) is refused before it is tested
// for UTF-8, without reading it whole.
TEST(CliEncoding, FirstLineOverTheLimitIsRefused) {
  ScopedTempDir dir;
  std::string csv = dir.write("items.csv", "");
  ASSERT_EQ(::truncate(csv.c_str(), (64 << 20) + 1), 0);
  RunResult r = tool({csv, "--token", "tok"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, summary("api.morv.example", "t...", csv, csv + ".log"));
  EXPECT_EQ(r.err, "The first line of " + csv +
                       " is longer than 64 MiB; it cannot be a CSV header. Please check the "
                       "file.\n");
}

TEST(CliEncoding, ByteOrderMarkIsNotAnEncodingProblem) {
  ScopedTempDir dir;
  std::string txt = dir.write("items.txt", "\xef\xbb\xbfsku,name\nA1,Chair\n");
  RunResult r = tool({txt, "--token", "tok"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, txt + " is not a valid *.csv file.\n");
}

}  // namespace
}  // namespace morv::testing
