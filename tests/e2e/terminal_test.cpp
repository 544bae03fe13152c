// Whole runs of the built binary with a pseudo-terminal as stdout or stderr: where questions go
// when the output is sent to a file, and what a dumb terminal or NO_COLOR leave out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "sandbox_fixture.h"
#include "scratch.h"
#include "subprocess.h"
#include "tool.h"

namespace morv::testing {
namespace {

const std::string TOKEN = "demo-token-0123456789";

struct TerminalRun {
  int status = -1;
  std::string pipe;      // what the stream that is a pipe received
  std::string terminal;  // what the stream that is the pseudo-terminal received
};

enum class OnTerminal { out, err };

// Runs the tool with `input` on a pipe as stdin, one of stdout/stderr a pseudo-terminal and the
// other a pipe. The environment is the test's without TERM and NO_COLOR, plus `env`.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const std::string& input,
                            OnTerminal which, const std::map<std::string, std::string>& env) {
  const bool out = which == OnTerminal::out;
  Subprocess child(TOOL, {args,
                          "",
                          env,
                          {"TERM", "NO_COLOR"},
                          out ? Subprocess::Terminal::out : Subprocess::Terminal::err});
  child.write_stdin(input);
  child.close_stdin();
  TerminalRun run;
  run.status = child.wait();
  run.pipe = out ? child.err() : child.out();
  run.terminal = out ? child.out() : child.err();
  return run;
}

const std::string LOG_BLOCK_TAIL =
    "  (1 rows already processed).\n\t r: run with existing logfile\n\t d: delete logfile and "
    "process all items\n\t x: exit\n" +
    std::string(55, '-') + "\nWhat would you like to do?: ";

// stdout sent to a file, stderr on a terminal: every question, and nothing else the run
// prints, reaches the terminal; stdout holds none of it.
TEST(TerminalQuestions, OnStderrWhenStdoutIsNotATerminal) {
  StartedSandbox service;
  ScopedTempDir dir;
  const std::string csv = dir.write("items.csv", "sku,name\nA1,Chair\nA2,Table\n");
  const std::string latin1 = dir.write("latin1.csv",
                                       "sku,name,Gr\xf6\xdf"
                                       "e\nA1,Caf\xe9,L\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* existing_log;
    std::string input;
    int status;
    std::string terminal;
    std::string out_holds;
  } cases[] = {
      {"credentials and the resume-log question",
       {csv, "--server", service.url()},
       R"({"posted_skus": ["A1"]})",
       "demo@example.com\ndemo\nr\n",
       0,
       "Email on the system: Your password: " + std::string(56, '-') +
           "\n LOG FILE EXISTS: " + csv + ".log" + LOG_BLOCK_TAIL,
       "Posting 1 products\nPosted 1 of 1 products ("},
      {"the encoding question",
       {latin1, "--server", service.url(), "--token", TOKEN},
       nullptr,
       "y\n",
       0,
       "File could not be decoded as UTF-8. Chinese/Hindu might not be parsed correctly if you "
       "continue\nContinue? (Y/N): ",
       "Posting 1 products\n"},
      {"a prompt whose input ended",
       {csv, "--server", service.url()},
       nullptr,
       "",
       1,
       "Email on the system: \nNo answer to \"Email on the system\": the input ended.\nAdd "
       "--user EMAIL, or log in with --token-file FILE or MORV_TOKEN, to answer it without a "
       "terminal.\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((csv + ".log").c_str());
    std::remove((latin1 + ".log").c_str());
    // A log lists products an earlier run created on this service.
    if (c.existing_log != nullptr) {
      service.sandbox().seed_product({{"sku", "A1"}, {"name", "Chair"}});
      std::ofstream(csv + ".log") << c.existing_log;
    }
    TerminalRun r =
        run_on_terminal(c.args, c.input, OnTerminal::err, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
    if (c.existing_log != nullptr) service.sandbox().remove_product("A1");
    EXPECT_EQ(r.status, c.status) << r.terminal;
    EXPECT_EQ(r.terminal, c.terminal);
    for (const char* question : {"LOG FILE EXISTS", "------", "What would you like to do?",
                                 "Email on the system", "Your password", "Continue? (Y/N)"}) {
      EXPECT_EQ(r.pipe.find(question), std::string::npos) << question << " in:\n" << r.pipe;
    }
    EXPECT_NE(r.pipe.find(c.out_holds), std::string::npos) << r.pipe;
  }
}

// With the report on stdout (a pipe), the run's own output moves to stderr, a terminal: the
// bar is redrawn there, in colour, at that terminal's width, and stdout gets the report alone.
TEST(TerminalOutput, ReportOnStdoutLeavesTheTerminalToStderr) {
  StartedSandbox service;
  ScopedTempDir dir;
  const std::string csv = dir.write("items.csv", "sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n");
  TerminalRun r =
      run_on_terminal({csv, "--server", service.url(), "--token", TOKEN, "--report", "-"}, "",
                      OnTerminal::err, {{"TERM", "xterm"}});
  ASSERT_EQ(r.status, 0) << r.terminal;
  EXPECT_EQ(r.pipe,
            "{\"row\":1,\"sku\":\"A1\",\"outcome\":\"created\",\"id\":1,\"status\":201,\"message\":"
            "\"\"}\n"
            "{\"row\":2,\"sku\":\"A2\",\"outcome\":\"created\",\"id\":2,\"status\":201,\"message\":"
            "\"\"}\n"
            "{\"row\":3,\"sku\":\"A3\",\"outcome\":\"created\",\"id\":3,\"status\":201,\"message\":"
            "\"\"}\n");
  EXPECT_NE(r.terminal.find("\r\033[KPosting 3 products ["), std::string::npos) << r.terminal;
  EXPECT_NE(r.terminal.find("\033[32m3 Products where created on the system.\033[0m"),
            std::string::npos)
      << r.terminal;
  EXPECT_NE(r.terminal.find("Running utility with these settings"), std::string::npos);
}

// A dumb terminal gets neither colour nor a redrawn bar, but the plain progress lines;
// NO_COLOR takes the colour away and leaves the bar.
TEST(TerminalOutput, DumbTerminalAndNoColor) {
  StartedSandbox service;
  ScopedTempDir dir;
  const std::string csv = dir.write("items.csv", "sku,name\nA1,Chair\nA2,Table\nA3,Lamp\n");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool colour, bar;
  } cases[] = {
      {"TERM=dumb", {{"TERM", "dumb"}}, false, false},
      {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false, true},
      {"colour terminal", {{"TERM", "xterm"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((csv + ".log").c_str());
    TerminalRun r = run_on_terminal({csv, "--server", service.url(), "--token", TOKEN}, "",
                                    OnTerminal::out, c.env);
    ASSERT_EQ(r.status, 0) << r.pipe;
    const std::string& out = r.terminal;
    EXPECT_EQ(out.find("\033[32m") != std::string::npos, c.colour) << out;
    EXPECT_EQ(out.find("\r\033[K") != std::string::npos, c.bar) << out;
    EXPECT_EQ(out.find("\nPosted 3 of 3 products (") != std::string::npos, !c.bar) << out;
    if (!c.colour && !c.bar) {
      EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace morv::testing
