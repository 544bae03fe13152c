#include "base/console.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "test_console.h"

namespace morv::base {
namespace {

// Local midnight of an arbitrary day plus an offset, so the expected text is independent of the
// machine's time zone.
std::chrono::system_clock::time_point local_time(int h, int m, int s, long micros) {
  std::tm tm{};
  // Years count from 1900 and months from 0, so 11 is December.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applies that day; 0 would
  // claim it does not and could shift the hour in some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(micros);
}

// The fraction has six digits or is absent: 1 microsecond keeps its leading zeros (.000001),
// 100000 keeps its trailing ones (.100000), and 0 drops the point as well.
TEST(TraceTime, Format) {
  struct Case {
    int h, m, s;
    long micros;
    const char* expected;
  } cases[] = {
      {14, 3, 7, 250113, "14:03:07.250113"}, {14, 3, 8, 0, "14:03:08"},
      {0, 0, 0, 1, "00:00:00.000001"},       {23, 59, 59, 999999, "23:59:59.999999"},
      {9, 5, 1, 100000, "09:05:01.100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_trace_time(local_time(c.h, c.m, c.s, c.micros)), c.expected);
  }
}

using ConsoleFixture = morv::testing::TestConsole;

// The character set is the one the environment's locale names; the process's own stays "C".
TEST(Console, LocaleCharacterSet) {
  struct Case {
    const char *lc_all, *lang;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", nullptr, true}, {"C", "C.UTF-8", false},   {nullptr, "C.UTF-8", true},
      {nullptr, "C", false},      {nullptr, nullptr, false},
  };
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  // The environment as it was, put back afterwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ::unsetenv("LC_CTYPE");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " + (c.lang ? c.lang : "-"));
    set("LC_ALL", c.lc_all);
    set("LANG", c.lang);
    EXPECT_EQ(locale_is_utf8(), c.utf8);
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  }
  for (const auto& [name, value] : saved) set(name.c_str(), value ? value->c_str() : nullptr);

  testing::TestConsole io;
  EXPECT_EQ(io.console.arrow(), "\u2192");
  io.console.set_utf8(false);
  EXPECT_EQ(io.console.arrow(), "->");
}

TEST(Console, ChannelsGoToTheirStreams) {
  ConsoleFixture f;
  f.console.line("plain");
  // The text brings its own newline and the console still adds one, hence the blank line expected
  // below.
  f.console.print_success("Running utility with these settings\n");
  f.console.print_error("bad");
  // Tracing is still off here, so this text must be dropped, not held back until verbose is set.
  f.console.vlog("not shown");
  f.console.set_verbose(true);
  f.console.set_clock([] { return local_time(14, 3, 8, 0); });
  f.console.vlog("shown");
  EXPECT_EQ(f.out.str(), "plain\nRunning utility with these settings\n\n14:03:08 shown\n");
  EXPECT_EQ(f.err.str(), "bad\n");
}

TEST(Console, PromptAsksAgainOnEmptyAnswer) {
  // The two empty answers are each refused, so the prompt appears three times, with no newline
  // between because the script's answers are not echoed.
  ConsoleFixture f({"", "", "me@example.com"});
  EXPECT_EQ(f.console.prompt("Email on the system"), "me@example.com");
  EXPECT_EQ(f.out.str(), "Email on the system: Email on the system: Email on the system: ");
}

// A question's lines and prompts follow the question stream; every other channel stays put.
TEST(Console, QuestionsGoToTheQuestionStream) {
  const std::string question =
      "-----\n LOG FILE EXISTS\nWhat would you like to do?: What would you like to do?: "
      "Your password: \n";
  const std::string others = "Starting\nValidated.\n";
  for (bool on_err : {false, true}) {
    SCOPED_TRACE(on_err ? "questions on stderr" : "questions on stdout");
    ConsoleFixture f({"", "d"});
    f.console.set_questions_on_err(on_err);
    f.console.line("Starting");
    f.console.print_success("Validated.");
    f.console.ask_line("-----");
    f.console.ask_line(" LOG FILE EXISTS");
    EXPECT_EQ(f.console.prompt("What would you like to do?"), "d");
    // The input ended: the prompt's line is closed where the prompt was shown.
    EXPECT_EQ(morv::testing::aborted_status([&] { f.console.prompt_hidden("Your password"); }), 1);
    EXPECT_EQ(f.out.str(), on_err ? others : others + question);
    EXPECT_EQ(f.err.str(), on_err ? question : "");
  }
}

// A dumb terminal loses colour and redrawing but can still receive questions, and with no terminal
// at all they stay on stdout.
TEST(Console, TraitsFromTerminalsAndEnvironment) {
  struct Case {
    const char* what;
    bool out_tty, err_tty;
    const char* term;
    const char* no_color;
    bool out_color, err_color, redraw, questions_on_err;
  } cases[] = {
      {"both terminals", true, true, "xterm", nullptr, true, true, true, false},
      {"NO_COLOR keeps the redrawing", true, true, "xterm", "1", false, false, true, false},
      {"empty NO_COLOR is unset", true, true, "xterm", "", true, true, true, false},
      {"no TERM", true, true, nullptr, nullptr, true, true, true, false},
      {"dumb terminal", true, true, "dumb", nullptr, false, false, false, false},
      {"stdout to a file", false, true, "xterm", nullptr, false, true, false, true},
      {"stdout to a file, dumb", false, true, "dumb", nullptr, false, false, false, true},
      {"stderr to a file", true, false, "xterm", nullptr, true, false, true, false},
      {"no terminal", false, false, "xterm", nullptr, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleTraits t = console_traits(c.out_tty, c.err_tty, c.term, c.no_color);
    EXPECT_EQ(t.out_color, c.out_color);
    EXPECT_EQ(t.err_color, c.err_color);
    EXPECT_EQ(t.redraw, c.redraw);
    EXPECT_EQ(t.questions_on_err, c.questions_on_err);
  }
}

// Redrawing on stderr, for when the output moves there: a terminal other than a dumb one.
TEST(Console, ErrRedrawTrait) {
  // Here NO_COLOR is set and redrawing is still allowed, as on stdout.
  EXPECT_TRUE(console_traits(false, true, "xterm", "1").err_redraw);
  EXPECT_FALSE(console_traits(true, true, "dumb", nullptr).err_redraw);
  EXPECT_FALSE(console_traits(true, false, "xterm", nullptr).err_redraw);
}

// Once the output moves to stderr, stdout gets nothing; colour, redrawing and width follow
// stderr.
TEST(Console, OutputMovedToErr) {
  std::ostringstream out, err;
  ScriptedLines in;
  ManualInterrupts interrupts;
  Console console(out, err, in, true, false, interrupts);
  console.set_can_redraw(true);
  console.set_err_traits(false, [] { return 132; });
  console.line("before");
  console.move_output_to_err();
  console.line("plain");
  console.print_success("Done.");
  console.ask_line("A question");
  console.out() << "progress\n";
  EXPECT_FALSE(console.can_redraw());
  EXPECT_EQ(console.width(), 132);
  EXPECT_EQ(morv::testing::aborted_status([&] { console.prompt("Continue? (Y/N)"); }), 1);
  EXPECT_EQ(out.str(), "before\n");
  EXPECT_EQ(err.str(), "plain\nDone.\nA question\nprogress\nContinue? (Y/N): \n");
}

// Quiet leaves out the notes about single rows, never an error.
TEST(Console, QuietLeavesOutRowNotices) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    ConsoleFixture f;
    f.console.set_quiet(quiet);
    f.console.row_notice("SKU A1 already exists on the system, skipping.");
    f.console.print_error("Row 2, SKU A2: refused");
    EXPECT_EQ(f.err.str(),
              std::string(quiet ? "" : "SKU A1 already exists on the system, skipping.\n") +
                  "Row 2, SKU A2: refused\n");
  }
}

// A line source stopped by a signal, as FdLineSource is by a stop request.
struct StoppedLines : LineSource {
  Result read_line(std::string&) override { return Result::interrupted; }
};

// A prompt that gets no answer ends the run with what to tell: the input's end (and, given a
// hint, how to answer without a terminal), or a stop request; nothing of it is printed there.
TEST(Console, UnansweredPromptEndsTheRun) {
  struct Case {
    const char* what;
    bool stopped;
    const char* hint;
    int status;
    const char* message;
  } cases[] = {
      {"end of input", false, "", 1, "No answer to \"Your password\": the input ended."},
      {"end of input, hint", false, "Add --if-log-exists ...", 1,
       "No answer to \"Your password\": the input ended.\nAdd --if-log-exists ..."},
      {"stop request", true, "Add --if-log-exists ...", 143, "Interrupted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out, err;
    ScriptedLines ended;
    StoppedLines stopped;
    ManualInterrupts interrupts;
    if (c.stopped) interrupts.raise(143);
    Console console(out, err, c.stopped ? static_cast<LineSource&>(stopped) : ended, false, false,
                    interrupts);
    EXPECT_EQ(morv::testing::ending_of([&] { console.prompt_hidden("Your password", c.hint); }),
              (morv::testing::Ending{c.status, c.message}));
    EXPECT_EQ(out.str(), "Your password: \n");
    EXPECT_EQ(err.str(), "");
  }
}

// What ended the run is shown a line at a time on its channel, then what a display held for it.
TEST(Console, ShowAbortPrintsEachLineOnItsChannelThenWhatWasHeld) {
  ConsoleFixture f;
  f.console.hold([&] { f.console.line("held"); });
  f.console.show_abort(RunAborted(1, "first\nsecond"));
  f.console.show_abort(RunAborted(0, "Exit.", RunAborted::Channel::plain));
  f.console.show_abort(RunAborted(1));
  EXPECT_EQ(f.out.str(), "held\nExit.\n");
  EXPECT_EQ(f.err.str(), "first\nsecond\n");
}

TEST(Console, UnknownWidthIsEighty) {
  ConsoleFixture f;
  for (int columns : {0, -1}) {
    f.columns = columns;
    EXPECT_EQ(f.console.width(), 80);
  }
  // Changing the width on the same console shows that it is read at each call, not remembered from
  // the earlier fallback.
  f.columns = 37;
  EXPECT_EQ(f.console.width(), 37);
}

}  // namespace
}  // namespace morv::base
