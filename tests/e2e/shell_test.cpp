// At home in a shell: profiles, renamed spreadsheet columns, output a script can use, and help
// that fits a terminal, driven through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "upload_fixture.h"

namespace morv::testing {
namespace {

using nlohmann::json;

// Runs the built upload program the way a shell user or a script does and compares its exit
// status, its two output streams and the request bodies the service received. Tests of uploads
// take their CSV, log and service from an Upload; tool() runs the program with arguments and
// environment of the test's own, and Profiles supplies a home folder with a configuration file for
// it. The statuses keep to one pattern: 0 when all went well, 1 when a run was refused or left a
// row failed, 2 for a mistake in the options or the profile.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Turns each run of blanks and line breaks into one blank and drops those at the start, so a
// sentence can be found wherever the help was wrapped: "a\n    b" becomes "a b". A run at the end
// stays as one blank.
std::string collapsed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

RunResult tool(const std::vector<std::string>& args, const std::string& input = "",
               const std::map<std::string, std::string>& env = {}) {
  std::map<std::string, std::string> all = {{"NO_COLOR", "1"}};
  // std::map::insert keeps a key that is already there, so `env` adds variables but cannot replace
  // NO_COLOR.
  all.insert(env.begin(), env.end());
  return run_program(TOOL, args, input, "", all);
}

// ---- Help ----

TEST(ShellHelp, FitsEightyColumnsAndNamesEveryValue) {
  RunResult r = tool({"--help"});
  ASSERT_EQ(r.status, 0);
  for (const std::string& line : lines_of(r.out)) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
  }
  // No type names of the parser; each value named as the user writes it.
  for (const char* noise : {"TEXT", "UINT", "INT in", ":{", "REQUIRED", "Excludes"}) {
    EXPECT_EQ(r.out.find(noise), std::string::npos) << noise;
  }
  // The leading line break and two blanks tie each option to the start of its own line. The blank
  // after it shows that the value's name ends there; --if-log-exists, the longest of these, ends
  // its line instead.
  for (const char* option :
       {"\n  -j, --jobs N ", "\n  -q, --quiet ", "\n  --delimiter ,|; ", "\n  --latin1 yes|no ",
        "\n  --if-log-exists continue|restart|stop\n", "\n  --column FROM=TO ",
        "\n  --profile NAME ", "\n  --report FILE ", "\n  -h, --help "}) {
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  // The descriptions are wrapped at blanks, never inside a word.
  const std::string text = collapsed(r.out);
  // A word cut by the wrapping would have a blank inside it in the collapsed text and not be
  // found.
  for (const char* words :
       {"Prints out more detailed usage-information.",
        "Alternative to user/pass, you can use a UAT token to authenticate.",
        "Reads the password from FILE, which holds it alone on one line ('-': a line of standard "
        "input); unlike --password it never shows in the process list"}) {
    EXPECT_NE(text.find(words), std::string::npos) << words;
  }
  // The trace's help text word for word, on the option's own line.
  EXPECT_NE(r.out.find("\n  --verbose             Prints out more detailed usage-information.\n"),
            std::string::npos);
}

// A mistyped option gets a guess at the one meant; a missing value is named as --help names it.
TEST(ShellHelp, MistypedOptionGetsAGuess) {
  ScratchFile csv("items.csv", "sku,name\nA1,x\n");
  struct Case {
    std::vector<std::string> args;
    // Searched for as a part of stderr, so a "\n" at the end matters: it shows that nothing
    // follows, as for --colour, which gets no guess. A value after "=" is left out of the name
    // (--jbos=4 is reported as --jbos), and -j is reported by its long name.
    std::string message;
  } cases[] = {
      {{csv.path(), "--chekc"}, "unknown option --chekc; did you mean --check?"},
      {{csv.path(), "-check"}, "unknown option -check; did you mean --check?"},
      {{csv.path(), "--jbos=4"}, "unknown option --jbos; did you mean --jobs?"},
      {{csv.path(), "--token", "t", "--repotr", "r.jsonl"},
       "unknown option --repotr; did you mean --report?"},
      {{csv.path(), "--colour"}, "unknown option --colour\n"},
      {{csv.path(), "--dry-run"}, "unknown option --dry-run; did you mean --plan or --check?\n"},
      {{csv.path(), "--dryrun"}, "unknown option --dryrun; did you mean --plan or --check?\n"},
      {{csv.path(), "-j"}, "--jobs needs a value: --jobs N\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("morv-upload: error: " + c.message), std::string::npos) << r.err;
  }
}

// ---- Output for scripts ----

// Seven rows: A2 exists on the service, A4 is refused; the rest are created.
const std::string SEVEN_ROWS =
    "sku,name\nA1,Chair\nA2,Table\nA3,Lamp\nA4,Desk\nA5,Sofa\nA6,Bed\nA7,Rug\n";

morv::sandbox::Config two_not_created() {
  morv::sandbox::Config config;
  config.existing_skus = {"A2"};
  config.refuse_skus = {"A4"};
  return config;
}

// --quiet leaves the summary and the errors; the per-row notes, the settings and the progress
// go. -j is --jobs.
TEST(ShellQuiet, OnlyErrorsAndTheSummary) {
  Upload u(SEVEN_ROWS, two_not_created());
  // With --keep-going the refusal of A4 does not end the run, so A5 to A7 are still sent.
  RunResult r = u.run("", {"-q", "-j", "3", "--keep-going"});
  EXPECT_EQ(r.status, 1);
  // The whole of stdout: seven rows less A2, which exists, and A4, which is refused, leave five.
  // The refused row still makes the status 1.
  EXPECT_EQ(r.out, std::string(71, '~') + "\n5 Products where created on the system.\n" +
                       std::string(71, '~') + "\n");
  // The note for the single row is gone, while the count of skipped rows, checked below, stays as
  // part of the summary.
  EXPECT_EQ(r.err.find("SKU A2 already exists on the system"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Row 4, SKU A4: POST /api/v2/products/ failed with HTTP 400"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 Products where skipped because the SKU already exists.\n"),
            std::string::npos)
      << r.err;
  // creates() counts the attempts, not the successes: A2 and A4 were sent too, and the service's
  // answers decided their outcome.
  EXPECT_EQ(u.creates().size(), 7u);

  RunResult both = u.run("", {"--quiet", "--verbose"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--verbose excludes --quiet"), std::string::npos) << both.err;
}

// With --report -, stdout holds the report's lines alone, quiet or not; everything else goes to
// stderr.
TEST(ShellReport, StandardOutputHoldsTheReportAlone) {
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    Upload u(SEVEN_ROWS, two_not_created());
    std::vector<std::string> extra = {"--report", "-", "--keep-going"};
    if (quiet) extra.push_back("--quiet");
    RunResult r = u.run("", extra);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> outcomes;
    for (const std::string& line : lines_of(r.out)) {
      const json row = json::parse(line);  // throws on anything but JSON
      outcomes.push_back(row.at("sku").get<std::string>() + " " +
                         row.at("outcome").get<std::string>());
    }
    // One line for each row, in the order of the file, including the rows that were not created.
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"A1 created", "A2 exists", "A3 created", "A4 failed",
                                        "A5 created", "A6 created", "A7 created"}));
    // "-" must mean standard output, not a file of that name.
    EXPECT_FALSE(file_exists(u.dir.file("-")));
    EXPECT_NE(r.err.find("\n5 Products where created on the system.\n"), std::string::npos)
        << r.err;
    // The left side is true when the text is absent, so this one check asks for the settings when
    // not quiet and for their absence when quiet.
    EXPECT_EQ(r.err.find("Running utility with these settings") == std::string::npos, quiet);
    EXPECT_EQ(r.err.find("Posting 7 products") == std::string::npos, quiet);
  }
}

// A question that finds the input at its end names the option that answers it.
TEST(ShellQuestions, EndOfInputNamesTheOption) {
  Upload u("sku,name\nA1,Chair\n");
  // The header's second column is "Größe" in ISO-8859-1. The literal is split before the "e"
  // because a hex escape takes every hex digit that follows it: "\xdfe" would be one escape too
  // large for a char.
  const std::string latin1 = u.dir.write("latin1.csv",
                                         "sku,Gr\xf6\xdf"
                                         "e\nA1,L\n");
  // An existing log is what makes the program ask how to go on in the first case.
  write_file(u.log, R"({"posted_skus": []})");
  struct Case {
    const char* what;
    // Each case leaves one answer out: the first gives no --if-log-exists, the second a token but
    // no --latin1, the third no credentials at all, the fourth a user without a password.
    std::vector<std::string> args;
    std::string last_lines;
  } cases[] = {
      {"the resume log", u.args(),
       "No answer to \"What would you like to do?\": the input ended.\n"
       "Add --if-log-exists continue|restart|stop to answer it without a terminal.\n"},
      {"the encoding",
       {latin1, "--token", TOKEN},
       "No answer to \"Continue? (Y/N)\": the input ended.\n"
       "Add --latin1 yes|no to answer it without a terminal.\n"},
      {"the e-mail",
       {u.csv},
       "No answer to \"Email on the system\": the input ended.\n"
       "Add --user EMAIL, or log in with --token-file FILE or MORV_TOKEN, to answer it without "
       "a terminal.\n"},
      {"the password",
       {u.csv, "--user", "demo@example.com"},
       "No answer to \"Your password\": the input ended.\n"
       "Add --password-file FILE or MORV_PASSWORD, or log in with --token-file FILE or "
       "MORV_TOKEN, to answer it without a terminal.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run_program(TOOL, c.args, "", "", {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1);
    // Asserted before the substr below: on a shorter text the unsigned subtraction would wrap
    // round and substr would throw instead of showing r.err.
    ASSERT_GE(r.err.size(), c.last_lines.size()) << r.err;
    // Only the end of stderr is compared, since other text may come before it.
    EXPECT_EQ(r.err.substr(r.err.size() - c.last_lines.size()), c.last_lines);
  }
  EXPECT_TRUE(u.creates().empty());
}

// ---- Spreadsheet headers ----

TEST(ShellColumns, RenamedColumnsAreSentAndFailedRowsKeepTheFileHeader) {
  const std::string header = "Artikelnummer;Bezeichnung;Preis\n";
  morv::sandbox::Config config;
  config.refuse_skus = {"A2"};
  Upload u(header + "A1;Stuhl;10\nA2;Tisch;20\n", config, "export.csv");
  const std::string failed = u.dir.file("retry.csv");
  // Covers both spellings of the option. In --column=Bezeichnung=name the first "=" ends the
  // option's name and the second separates FROM from TO.
  RunResult r = u.run("", {"--column", "Artikelnummer=sku", "--column=Bezeichnung=name",
                           "--keep-going", "--failed-rows", failed});
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_EQ(u.creates().size(), 2u);
  // A column without a rename is sent under its own name in lower case, here Preis as "preis"; the
  // fields keep the order of the header.
  EXPECT_EQ(u.creates()[0].body, R"({"sku":"A1","name":"Stuhl","preis":"10"})");
  // The failed row goes out under the header as the file had it, not as renamed, so the same
  // --column options fit when this file is uploaded in turn.
  EXPECT_EQ(read_file(failed), header + "A2;Tisch;20\n");

  // A rename of a column the file lacks is refused, before anything is sent, with a guess at
  // the column meant when one is close.
  Upload missing(header + "A1;Stuhl;10\n", {}, "export.csv");
  RunResult m = missing.run("", {"--column", "Artikelnr=sku", "--column", "Bezeichnug=name",
                                 "--column", "Farbe=colour", "--quiet"});
  EXPECT_EQ(m.status, 1);
  // All three mistakes are reported in one run, in the order of the options. "Farbe" is close to
  // no column of the header and so gets no guess.
  EXPECT_EQ(m.err, "Cannot rename the column \"Artikelnr\": the header of " + missing.csv +
                       " has no such column.\nDid you mean --column Artikelnummer=sku?\n"
                       "Cannot rename the column \"Bezeichnug\": the header of " +
                       missing.csv +
                       " has no such column.\nDid you mean --column Bezeichnung=name?\n"
                       "Cannot rename the column \"Farbe\": the header of " +
                       missing.csv + " has no such column.\n");
  EXPECT_TRUE(missing.creates().empty());

  // Without the renames, the refusal says what would help.
  Upload cased("SKU;Name\nA1;Stuhl\n");
  // The mandatory names are matched by exact case, so "SKU" does not serve as "sku". Each missing
  // field gets its own pair of lines.
  RunResult c = cased.run();
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err,
            "Mandatory field is missing in the CSV header: sku\n"
            "The header has the column \"SKU\"; add --column SKU=sku to use it as \"sku\".\n"
            "Mandatory field is missing in the CSV header: name\n"
            "The header has the column \"Name\"; add --column Name=name to use it as \"name\".\n");
}

// --latin1 yes reads a file wholly as ISO-8859-1 when any of it is not UTF-8, not only when its
// first line is not; a file that mixes the two is refused.
TEST(ShellLatin1, TheWholeFileDecides) {
  const std::string latin1_rows = "sku,name\nA1,Chair\nA2,Caf\xe9\n";
  Upload yes(latin1_rows);
  RunResult r = yes.run("", {"--latin1", "yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(yes.creates().size(), 2u);
  // The single byte E9 is sent as C3 A9, the UTF-8 form of the same letter.
  EXPECT_EQ(yes.creates()[1].body, "{\"sku\":\"A2\",\"name\":\"Caf\xc3\xa9\"}");
  // The option answers the question but does not silence the warning; nothing else is on stderr.
  EXPECT_EQ(r.err,
            "File could not be decoded as UTF-8. Chinese/Hindu might not be parsed correctly if "
            "you continue\n");

  // Without it, the later line is refused as before, and the hint names the option.
  Upload plain(latin1_rows);
  RunResult p = plain.run();
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, "Line 3 of " + plain.csv +
                       " could not be decoded as UTF-8. Please save the file as UTF-8 and try "
                       "again.\nIf the file is ISO-8859-1 (Latin-1), run with --latin1 yes to "
                       "read it so.\n");

  // A UTF-8 file is read as UTF-8 whatever --latin1 says.
  Upload utf8("sku,name\nA1,Caf\xc3\xa9\n");
  RunResult u8 = utf8.run("", {"--latin1", "yes"});
  ASSERT_EQ(u8.status, 0) << u8.err;
  // Read as ISO-8859-1, the bytes C3 A9 would count as two letters and be sent as C3 83 C2 A9;
  // unchanged bytes show that the option did not force that reading.
  EXPECT_EQ(utf8.creates()[0].body, "{\"sku\":\"A1\",\"name\":\"Caf\xc3\xa9\"}");

  for (const std::string& mixed : {std::string("sku,name\nA1,Caf\xc3\xa9\nA2,Caf\xe9\n"),
                                   std::string("sku,Gr\xf6\xdf"
                                               "e\nA1,x,Caf\xc3\xa9\n")}) {
    Upload m(mixed);
    RunResult x = m.run("", {"--latin1", "yes"});
    EXPECT_EQ(x.status, 1);
    // "sku," fills positions 0 to 3, so position 4 is the first letter of the second column: "G"
    // in the text whose header is at fault, "n" in the other.
    const bool header_first = mixed[4] == 'G';
    EXPECT_NE(
        x.err.find(m.csv + " cannot be read in one encoding: line " + (header_first ? "1" : "3") +
                   " is not UTF-8, but line 2 holds UTF-8 "
                   "text. Please save the file in one "
                   "encoding.\n"),
        std::string::npos)
        << x.err;
    EXPECT_TRUE(m.creates().empty());
  }
}

// ---- Profiles ----

// A home folder with a configuration folder in it, and the environment that points there.
struct Profiles {
  // Starts with an empty configuration file. The body can already use `home`, because members are
  // built before it runs, even one declared at the end.
  Profiles() { write(""); }
  std::string config_dir() const { return home.path() + "/config"; }
  std::string config() const { return config_dir() + "/morv-upload/config.toml"; }
  // A file beside the configuration file.
  std::string write_beside(const std::string& name, const std::string& text) const {
    // The folder here must stay the same as in config(), or the program would look for its file
    // elsewhere.
    return home.write("config/morv-upload/" + name, text);
  }
  void write(const std::string& text) const { write_beside("config.toml", text); }
  // HOME is set too, so that "~" in a profile's logfile leads into this folder and not into the
  // home of whoever runs the tests.
  std::map<std::string, std::string> env() const {
    return {{"XDG_CONFIG_HOME", config_dir()}, {"HOME", home.path()}};
  }
  ScopedTempDir home;
};

TEST(ShellProfiles, SettingsComeFromTheProfile) {
  Upload u("Nummer,Titel\nA1,Chair\nA2,Table\n");
  Profiles p;
  ::mkdir((p.home.path() + "/logs").c_str(), 0700);
  ::chmod(p.write_beside("shop.token", TOKEN + "\n").c_str(), 0600);
  // The token file is named without a folder and is found beside the configuration file; "~/logs"
  // is resolved through HOME. The second profile has another server, so a mix-up of the two would
  // keep the rows from reaching u.service.
  p.write("# the shop\n[profiles.shop]\nserver = \"" + u.service.url() +
          "\"\ntoken-file = \"shop.token\"\njobs = 2\nlogfile = \"~/logs\"\n"
          "[profiles.shop.columns]\nNummer = \"sku\"\nTitel = \"name\"\n"
          "[profiles.other]\nserver = \"http://127.0.0.1:9\"\n");
  RunResult r = tool({u.csv, "--profile", "shop"}, "", p.env());
  ASSERT_EQ(r.status, 0) << r.err;
  // Empty only because the token file has mode 0600; one that others may read draws a warning.
  EXPECT_EQ(r.err, "");
  // logfile names a folder; the log in it takes the CSV's name with ".log" added, here
  // items.csv.log.
  const std::string log = p.home.path() + "/logs/items.csv.log";
  EXPECT_NE(
      r.out.find("\tProfile              shop (" + p.config() + ")\n\tServer               " +
                 u.service.url() + "\n\tUsername/token       demo-token...\n" +
                 "\tInput File           " + u.csv + "\n\tLog File             " + log + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(read_file(log).find(R"("A1")"), std::string::npos);
  // The log went to the profile's folder alone, not to the fixture's own place.
  EXPECT_FALSE(file_exists(u.log));
  // Two in flight (jobs = 2): the service may receive them in either order.
  std::set<std::string> bodies;
  for (const auto& create : u.creates()) bodies.insert(create.body);
  EXPECT_EQ(bodies, (std::set<std::string>{R"({"sku":"A1","name":"Chair"})",
                                           R"({"sku":"A2","name":"Table"})"}));
}

// Each option given on the command line replaces the profile's setting: the server, the token
// (the profile's token file is not even read), the log folder, and a column's rename.
TEST(ShellProfiles, TheCommandLineWins) {
  // The file has a column "name" of its own beside "Titel". With the profile's Titel=name still in
  // force, both would claim that field.
  Upload u("Nummer,Titel,name\nB1,Lamp,Lampe\n");
  Profiles p;
  ::mkdir((p.home.path() + "/logs").c_str(), 0700);
  // The token file named here does not exist, and a profile's token file that cannot be read is a
  // usage error, so a run that succeeds shows it was left alone. The server and the user would not
  // do either.
  p.write(
      "[profiles.shop]\nserver = \"http://127.0.0.1:9\"\nuser = \"nobody@example.com\"\n"
      "token-file = \"missing.token\"\nlogfile = \"~/logs\"\n"
      "[profiles.shop.columns]\nNummer = \"sku\"\nTitel = \"name\"\n");
  RunResult r = tool({u.csv, "--profile", "shop", "--server", u.service.url(), "--token", TOKEN,
                      "--logfile", u.log, "--column", "Titel=title"},
                     "", p.env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\tUsername/token       demo-token...\n"), std::string::npos) << r.out;
  ASSERT_EQ(u.creates().size(), 1u);
  // Renames are merged column by column: Nummer=sku still comes from the profile, while
  // Titel=title from the command line takes the place of Titel=name.
  EXPECT_EQ(u.creates()[0].body, R"({"sku":"B1","title":"Lamp","name":"Lampe"})");
  EXPECT_TRUE(file_exists(u.log));
}

// A profile serves every file of its service: each of its renames applies where the header has
// the column and is skipped (said in the trace) where it has not; --column stays strict.
TEST(ShellProfiles, RenamesApplyWhereTheHeaderHasTheColumn) {
  Profiles p;
  p.write("[profiles.shop]\n[profiles.shop.columns]\nNummer = \"sku\"\nTitel = \"name\"\n");
  struct Case {
    const char* what;
    std::string csv;
    std::vector<std::string> extra;
    int status;
    std::string body;  // of the one create
    // An empty text is found in any output, so those cases check only the status and the body.
    std::string said;  // a line of the output
  } cases[] = {
      {"both columns",
       "Nummer,Titel,Farbe\nB1,Lamp,red\n",
       {},
       0,
       R"({"sku":"B1","name":"Lamp","farbe":"red"})",
       ""},
      {"one of them",
       "Nummer,name\nB1,Lamp\n",
       {"--verbose"},
       0,
       R"({"sku":"B1","name":"Lamp"})",
       " The profile's rename of the column \"Titel\" is not used: the header has no such "
       "column\n"},
      {"neither", "sku,name\nB1,Lamp\n", {}, 0, R"({"sku":"B1","name":"Lamp"})", ""},
      {"the command line's is strict",
       "sku,name\nB1,Lamp\n",
       {"--column", "Farbe=colour"},
       1,
       "",
       "Cannot rename the column \"Farbe\": the header of CSV has no such column.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u(c.csv);
    // The fixture's arguments supply what this profile leaves out, such as the server. The case's
    // own options follow them.
    std::vector<std::string> args = u.args({"--profile", "shop"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = tool(args, "", p.env());
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      ASSERT_EQ(u.creates().size(), 1u);
      EXPECT_EQ(u.creates()[0].body, c.body);
    } else {
      EXPECT_TRUE(u.creates().empty());
    }
    std::string said = c.said;
    // A wanted line may contain the word CSV where the program prints the file's path, which is
    // known only once this round's Upload exists.
    if (auto at = said.find("CSV"); at != std::string::npos) said.replace(at, 3, u.csv);
    // Both streams are searched as one, because the note about an unused rename is part of the
    // trace and the refusal is an error.
    EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err;
  }
}

TEST(ShellProfiles, ASecretFileOthersMayReadGetsAWarning) {
  // 0600 is for the owner alone, 0640 lets the group read and 0604 everyone else; either of the
  // two extra bits is enough for the warning.
  for (mode_t mode : {0600, 0640, 0604}) {
    // A failure shows the mode in decimal: 384, 416 or 388.
    SCOPED_TRACE(mode);
    Upload u("sku,name\nA1,Chair\n");
    Profiles p;
    const std::string token = p.home.write("secrets/token", TOKEN + "\n");
    ::chmod(token.c_str(), mode);
    p.write("[profiles.shop]\nserver = \"" + u.service.url() + "\"\ntoken-file = \"" + token +
            "\"\n");
    RunResult r = tool({u.csv, "--profile", "shop"}, "", p.env());
    // It is a warning only: the upload still runs to its end with status 0.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, mode == 0600 ? ""
                                  : "Warning: " + token +
                                        " (the token-file of profile \"shop\") can be read by "
                                        "other users of this machine; make it yours alone: "
                                        "chmod 600 " +
                                        token + "\n");
  }
}

TEST(ShellProfiles, MistakesAreUsageErrors) {
  // A sound CSV, so that the profile is the only mistake in each run.
  ScratchFile csv("items.csv", "sku,name\nA1,x\n");
  struct Case {
    const char* what;
    std::string config;  // "(none)": no file
    std::string profile;
    std::string message;
  } cases[] = {
      {"no file", "(none)", "shop", "--profile shop: cannot read %s: No such file or directory"},
      {"no such profile", "[profiles.a]\n[profiles.b]\n", "shop",
       "--profile shop: %s has no profile \"shop\" (it has: a, b)"},
      {"a profile name mistyped", "[profiles.shop]\n", "sohp",
       "--profile sohp: %s has no profile \"sohp\" (did you mean shop?)"},
      {"a key mistyped", "[profiles.shop]\nsever = \"x\"\n", "shop",
       "%s:2: profile \"shop\" has an unknown key \"sever\" (did you mean server?)"},
      {"another profile's key mistyped", "[profiles.shop]\n[profiles.b]\ncolour = 1\n", "shop",
       "%s:3: profile \"b\" has an unknown key \"colour\" (known keys: server, jobs, logfile, "
       "user, token-file, password-file, columns)"},
      {"a token", "[profiles.shop]\ntoken = \"s3cret\"\n", "shop",
       "%s:2: profile \"shop\" holds a token: a profile never holds a secret itself; put it "
       "alone in a file only you can read and name it with token-file"},
      {"a password", "[profiles.shop]\npassword = \"s3cret\"\n", "shop",
       "profile \"shop\" holds a password"},
      {"jobs as text", "[profiles.shop]\njobs = \"4\"\n", "shop",
       "%s:2: profile \"shop\": jobs must be a whole number from 1 to 64"},
      {"too many jobs", "[profiles.shop]\njobs = 65\n", "shop", "jobs must be a whole number"},
      {"a server that is no text", "[profiles.shop]\nserver = 8080\n", "shop",
       "%s:2: profile \"shop\": server must be a text in quotes"},
      {"a server that is no address", "[profiles.shop]\nserver = \"ftp://files.example\"\n", "shop",
       "the server of profile \"shop\" in %s: "},
      {"columns that are no table", "[profiles.shop]\ncolumns = \"x\"\n", "shop",
       "columns must be a table of FROM = \"TO\""},
      {"a log folder that is missing", "[profiles.shop]\nlogfile = \"logs\"\n", "shop",
       "logs does not exist"},
      {"not TOML", "[profiles.shop\n", "shop", "%s:1:"},
      {"a key outside the profiles", "server = \"x\"\n", "shop",
       "%s:1: unknown key \"server\"; the file holds profiles, each a table [profiles.NAME]"},
      {"a token file that cannot be read", "[profiles.shop]\ntoken-file = \"/nonexistent/t\"\n",
       "shop", "cannot read profile \"shop\"'s token-file /nonexistent/t: No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profiles p;
    if (c.config == "(none)") {
      // The constructor has already written an empty file, which would give "has no profile"
      // instead of "No such file".
      std::remove(p.config().c_str());
    } else {
      p.write(c.config);
    }
    RunResult r = tool({csv.path(), "--profile", c.profile}, "", p.env());
    std::string message = c.message;
    // Done here because each round has a home folder, and so a path, of its own. Only the first %s
    // is replaced; no message has two.
    if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, p.config());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("morv-upload: error: "), std::string::npos) << r.err;
    // The message must appear in full, but text may follow it, so a case can give just its
    // beginning, as "%s:1:" does for the TOML parser's own wording.
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "a secret is never repeated";
  }
}

// Without --profile no configuration file is read, however broken it is.
TEST(ShellProfiles, NoFileIsReadWithoutTheOption) {
  Upload u("sku,name\nA1,Chair\n");
  Profiles p;
  p.write("this is not TOML [\n");
  // The environment leads to the broken file, but no --profile is given. Had the program read it,
  // the run would end with status 2, as the "not TOML" case above does.
  RunResult r =
      run_program(TOOL, u.args(), "", "", {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", p.config_dir()}});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace morv::testing
