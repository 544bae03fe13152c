#include "base/progress.h"

#include <gtest/gtest.h>

#include <clocale>

#include "base/display_width.h"
#include "test_console.h"

namespace morv::base {
namespace {

using namespace std::chrono_literals;
using morv::testing::TestConsole;
using Outcome = Progress::Outcome;

void steps(Progress& progress, int count, Outcome outcome = Outcome::posted) {
  for (int i = 0; i < count; ++i) progress.step(outcome);
}

TEST(ElapsedText, CutNeverRoundedUp) {
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    const char* expected;
  } cases[] = {
      {0s, "0.0 s"},          {99ms, "0.0 s"},        {999ms, "0.9 s"},     {1500ms, "1.5 s"},
      {9999ms, "9.9 s"},      {10s, "10 s"},          {59999ms, "59 s"},    {60s, "1 min 0 s"},
      {70s, "1 min 10 s"},    {3599s, "59 min 59 s"}, {3600s, "1 h 0 min"}, {3725s, "1 h 2 min"},
      {90061s, "25 h 1 min"}, {-5s, "0.0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(elapsed_text(c.elapsed), c.expected);
  }
}

// Quiet: nothing at all, on a terminal or not, however the loop ends.
TEST(Progress, QuietShowsNothing) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "plain");
    TestConsole f;
    f.console.set_can_redraw(terminal);
    f.console.set_quiet(true);
    {
      Progress progress(f.console, "Posting 3 products", 3);
      progress.step(Outcome::posted);
      f.now += 30s;
      progress.tick();
      progress.step(Outcome::skipped);
      f.console.line("a message");
    }
    EXPECT_EQ(f.out.str(), "a message\n");
  }
}

// Not on a terminal: the label, a line at the first step or tick past each 10-second mark
// (marks passed in a stall make one line, not several) and the end line.
TEST(ProgressPlain, LinesAtTenSecondMarksAndAtTheEnd) {
  TestConsole f;
  const auto start = f.now;
  {
    Progress progress(f.console, "Posting 10000 products", 10000);
    f.now = start + 9900ms;
    steps(progress, 1199);
    EXPECT_EQ(f.out.str(), "Posting 10000 products\n");
    f.now = start + 10s;
    progress.step(Outcome::skipped);
    f.now = start + 19s;
    progress.step(Outcome::posted);
    f.now = start + 25s;
    progress.step(Outcome::posted);
    f.now = start + 29999ms;
    progress.tick();
    f.now = start + 70s;  // a stall: no item ended for 45 s
    progress.tick();
    f.now = start + 79s;
    progress.tick();
    f.now = start + 3725s;
  }
  EXPECT_EQ(f.out.str(),
            "Posting 10000 products\n"
            "Posted 1200 of 10000 products (120/s), 1 skipped, 10 s\n"
            "Posted 1202 of 10000 products (48/s), 1 skipped, 25 s\n"
            "Posted 1202 of 10000 products (17/s), 1 skipped, 1 min 10 s\n"
            "Posted 1202 of 10000 products (0/s), 1 skipped, 1 h 2 min\n");
  EXPECT_EQ(f.err.str(), "");
}

// The end line comes however the loop ends: nothing to post, or left early (a failure, an
// interruption), where it tells how far it got; finishing twice prints it once.
TEST(ProgressPlain, EndLineHoweverTheLoopEnds) {
  struct Case {
    const char* what;
    std::size_t total;
    int posted, skipped;
    std::chrono::milliseconds elapsed;
    const char* expected;
  } cases[] = {
      {"nothing to post", 0, 0, 0, 0ms,
       "Posting 0 products\nPosted 0 of 0 products (0/s), 0 skipped, 0.0 s\n"},
      {"left early", 5, 1, 1, 1500ms,
       "Posting 5 products\nPosted 2 of 5 products (1/s), 1 skipped, 1.5 s\n"},
      {"all done", 3, 3, 0, 200ms,
       "Posting 3 products\nPosted 3 of 3 products (15/s), 0 skipped, 0.2 s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestConsole f;
    {
      Progress progress(f.console, "Posting " + std::to_string(c.total) + " products", c.total);
      steps(progress, c.posted);
      steps(progress, c.skipped, Outcome::skipped);
      f.now += c.elapsed;
      progress.finish();
      f.now += 1h;  // the destructor adds nothing
    }
    EXPECT_EQ(f.out.str(), c.expected);
  }
}

// A total learned on the way, and a tally that counts no item (a listing's pages): each line
// shows them as they stand; a tally the words lack is ignored.
TEST(ProgressPlain, TotalAndTallySetOnTheWay) {
  TestConsole f;
  {
    Progress progress(f.console, "Exporting the catalogue", 0, {"Exported", {"pages"}});
    progress.set_total(2500);
    progress.set_tally(0, 1);
    progress.set_tally(1, 99);
    steps(progress, 1000);
    f.now += 10s;
    progress.tick();
    progress.set_total(2400);
    progress.set_tally(0, 3);
    steps(progress, 1400);
    f.now += 2s;
  }
  EXPECT_EQ(f.out.str(),
            "Exporting the catalogue\n"
            "Exported 1000 of 2500 products (100/s), 1 pages, 10 s\n"
            "Exported 2400 of 2400 products (200/s), 3 pages, 12 s\n");
}
// On a terminal the line fits the width read at each redraw, one column kept free: the bar
// shrinks to 10 cells, then goes; then rate and time; then the label is cut; then the count.
TEST(ProgressTerminal, LineFitsTheWidth) {
  struct Case {
    int width;
    const char* expected;
  } cases[] = {
      {200, "Posting 10000 products [###---------------------------] 1200/10000 120.0/s eta 01:13"},
      {85, "Posting 10000 products [###---------------------------] 1200/10000 120.0/s eta 01:13"},
      {84, "Posting 10000 products [###--------------------------] 1200/10000 120.0/s eta 01:13"},
      {0, "Posting 10000 products [###----------------------] 1200/10000 120.0/s eta 01:13"},
      {65, "Posting 10000 products [#---------] 1200/10000 120.0/s eta 01:13"},
      {64, "Posting 10000 products 1200/10000 120.0/s eta 01:13"},
      {52, "Posting 10000 products 1200/10000 120.0/s eta 01:13"},
      {51, "Posting 10000 products 1200/10000"},
      {34, "Posting 10000 products 1200/10000"},
      {33, "Posting 10000 product 1200/10000"},
      {13, "P 1200/10000"},
      {12, "1200/10000"},
      {6, "1200/"},
      {1, ""},
  };
  const std::string wipe = "\r\033[K";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    TestConsole f;
    f.console.set_can_redraw(true);
    f.columns = 200;
    const auto start = f.now;
    Progress progress(f.console, "Posting 10000 products", 10000);
    steps(progress, 1199);  // within a frame's time: not drawn
    f.columns = c.width;    // the terminal was resized
    f.now = start + 10s;
    progress.step(Outcome::posted);
    const std::string out = f.out.str();
    ASSERT_EQ(out.rfind(wipe), out.find(wipe, 1)) << "two frames: the first and this one";
    const std::string line = out.substr(out.rfind(wipe) + wipe.size());
    EXPECT_EQ(line, c.expected);
    const int columns = c.width > 0 ? c.width : 80;
    EXPECT_LT(static_cast<int>(line.size()), std::max(columns, 2)) << "never reaches the width";
    EXPECT_EQ(out.find("Posted"), std::string::npos) << "no plain lines on a terminal";
  }
}

// A label of wide characters: each takes two columns, so the line still fits, and a cut never
// lets a wide character cross the edge.
TEST(ProgressTerminal, WideCharactersInTheLabelCountTwoColumns) {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) GTEST_SKIP() << "no C.UTF-8 locale on this system";
  ::freelocale(utf8);
  // 17 columns in 11 code points (27 bytes).
  const std::string label =
      "\xe5\x95\x86\xe5\x93\x81\xe3\x82\x92"
      "10000"
      "\xe4\xbb\xb6\xe9\x80\x81\xe4\xbf\xa1";
  struct Case {
    int width;
    std::string expected;
  } cases[] = {
      {80, label + " [###---------------------------] 1200/10000 120.0/s eta 01:13"},
      {70, label + " [##------------------] 1200/10000 120.0/s eta 01:13"},
      {60, label + " [#---------] 1200/10000 120.0/s eta 01:13"},
      {59, label + " 1200/10000 120.0/s eta 01:13"},
      {47, label + " 1200/10000 120.0/s eta 01:13"},
      {46, label + " 1200/10000"},
      {29, label + " 1200/10000"},
      {28,
       "\xe5\x95\x86\xe5\x93\x81\xe3\x82\x92"
       "10000"
       "\xe4\xbb\xb6\xe9\x80\x81 1200/10000"},
      {20,
       "\xe5\x95\x86\xe5\x93\x81\xe3\x82\x92"
       "10 1200/10000"},
      {15, "\xe5\x95\x86 1200/10000"},
  };
  const std::string wipe = "\r\033[K";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    TestConsole f;
    f.console.set_can_redraw(true);
    f.columns = c.width;
    const auto start = f.now;
    Progress progress(f.console, label, 10000);
    steps(progress, 1199);
    f.now = start + 10s;
    progress.step(Outcome::posted);
    const std::string out = f.out.str();
    const std::string line = out.substr(out.rfind(wipe) + wipe.size());
    EXPECT_EQ(line, c.expected);
    EXPECT_LT(display_width(line), static_cast<std::size_t>(c.width)) << "never reaches the width";
  }
}

// A message wipes the bar; the next step draws it again; the end leaves the final frame.
TEST(ProgressTerminal, MessagesWipeTheBarAndTheEndKeepsIt) {
  TestConsole f;
  f.console.set_can_redraw(true);
  const auto start = f.now;
  {
    Progress progress(f.console, "Posting 2 products", 2);
    f.now = start + 50ms;
    f.console.line("note");
    progress.step(Outcome::posted);
    f.now = start + 1s;
  }
  EXPECT_EQ(f.out.str(),
            "\r\033[KPosting 2 products [------------------------------] 0/2 0.0/s eta --:--"
            "\r\033[Knote\n"
            "\r\033[KPosting 2 products [###############---------------] 1/2 20.0/s eta 00:00"
            "\r\033[KPosting 2 products [###############---------------] 1/2 1.0/s in 00:01\n");
}

// A run that fails inside the loop ends with the same bytes whether the failure is printed where
// it happens or carried by the exception to the one catch: the display's end comes after the
// message either way.
TEST(Progress, EndAfterTheMessageOfTheExceptionThatUnwindsIt) {
  const std::string message = "Could not write logfile x.log: No space left on device.\nagain";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "plain");
    auto run = [&](bool carried) {
      std::ostringstream both;  // stdout and stderr as one terminal shows them
      ScriptedLines in;
      ManualInterrupts interrupts;
      Console console(both, both, in, false, false, interrupts);
      console.set_can_redraw(terminal);
      console.set_steady_clock([] { return std::chrono::steady_clock::time_point(); });
      try {
        Progress progress(console, "Posting 2 products", 2);
        progress.step(Outcome::posted);
        if (carried) throw RunAborted(1, message);
        // Printed where it happens, the display then ending as the loop's scope closes.
        console.print_error("Could not write logfile x.log: No space left on device.");
        console.print_error("again");
      } catch (const RunAborted& aborted) {
        console.show_abort(aborted);
      }
      return both.str();
    };
    const std::string printed_first = run(false);
    EXPECT_NE(printed_first.find(message.substr(0, 20)), std::string::npos);
    EXPECT_EQ(run(true), printed_first);
  }
}

}  // namespace
}  // namespace morv::base
