#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/interrupts.h"
#include "base/line_source.h"
#include "base/run_aborted.h"

namespace morv::base {

// How the process's console behaves, decided once at start from what stdout and stderr are and
// from the environment.
struct ConsoleTraits {
  bool out_color = false;         // colour on stdout
  bool err_color = false;         // colour on stderr
  bool redraw = false;            // a progress bar may be drawn in place on stdout
  bool questions_on_err = false;  // a question's lines go to stderr
  bool err_redraw = false;        // ... on stderr, once the output moves there
};

// The traits for a stdout and stderr that are (or are not) terminals, under the TERM and
// NO_COLOR values given (nullptr: unset). Colour needs a terminal, an empty or unset NO_COLOR
// and a TERM other than "dumb"; redrawing needs stdout on a terminal and a TERM other than
// "dumb" (NO_COLOR leaves it alone), on stderr likewise; questions go to stderr only when
// stderr is a terminal and stdout is not, so a person sees them when the output goes to a file
// or a pipe.
ConsoleTraits console_traits(bool out_tty, bool err_tty, const char* term, const char* no_color);

// Whether the character set of the locale the environment names (LC_ALL, LC_CTYPE, LANG) is
// UTF-8, as setlocale and nl_langinfo(CODESET) tell. The process's own locale stays "C" after
// the look, so no library call changes its reading of bytes.
bool locale_is_utf8();

// The tool's output channels: plain lines, a question's lines and its prompts,
// success/error messages and the verbose trace. Streams, clocks and the terminal's width are
// handed in so tests compare exact text.
class Console {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WidthSource = std::function<int()>;

  // Columns assumed when the terminal's width cannot be read.
  static constexpr int DEFAULT_WIDTH = 80;

  // `interrupts` ends a waiting prompt (status 130/143). Questions go to `out`, nothing is
  // redrawn unless `out_color` says stdout is a terminal, and the width is DEFAULT_WIDTH until
  // the setters below say otherwise.
  Console(std::ostream& out, std::ostream& err, LineSource& in, bool out_color, bool err_color,
          const Interrupts& interrupts);

  // The process's console: stdout, stderr and fd 0, with console_traits() of fds 1 and 2 and the
  // environment, and the width of the terminal on stdout.
  static Console& standard();

  void set_verbose(bool verbose) { verbose_ = verbose; }
  bool verbose() const { return verbose_; }
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // The time of day (the trace's time stamps, HTTP dates).
  std::chrono::system_clock::time_point wall_now() const { return clock_(); }
  // The run's one clock for every wait and deadline (progress, Retry-After pauses, the stop
  // grace, the log's flushes): tests hand in one they move by hand, so waits run in simulated
  // time.
  void set_steady_clock(SteadyClock clock) { steady_clock_ = std::move(clock); }
  std::chrono::steady_clock::time_point steady_now() const { return steady_clock_(); }
  // Where the terminal's width is read; a result below 1 means unknown (DEFAULT_WIDTH).
  void set_width_source(WidthSource source) { width_source_ = std::move(source); }
  // The terminal's width in columns now (it may change between two calls).
  int width() const;

  // A plain line on stdout.
  void line(std::string_view text);
  // While held (hold_lines(true) as often as hold_lines(false) more), plain lines wait in stdout's
  // buffer until flush_lines(), the end of holding, or anything else written (an error line, a
  // question, a success line), which keeps the order of both streams: a run that shows a line a
  // product writes them a round at a time, not one write(2) each.
  void hold_lines(bool held);
  void flush_lines() { out_->flush(); }
  // A line about one row that says nothing went wrong with the run (a SKU the service already
  // has): an error line, left out when quiet.
  void row_notice(std::string_view text);
  // A line of a question put to the user (the text before its prompt): on the question stream,
  // stdout unless questions go to stderr.
  void ask_line(std::string_view text);
  // Progress or success, green on a terminal, on stdout.
  void print_success(std::string_view text);
  // An error or warning, red on a terminal, on stderr.
  void print_error(std::string_view text);
  // The verbose trace: "HH:MM:SS[.ffffff] text" on stdout, only when verbose.
  void vlog(std::string_view text);

  // Whether the terminal's character set is UTF-8 (the process's console: locale_is_utf8();
  // otherwise true until set). The tool's own symbols follow it.
  void set_utf8(bool utf8) { utf8_ = utf8; }
  bool utf8() const { return utf8_; }
  // The arrow between an old and a new value: "→", or "->" where the character set is not
  // UTF-8.
  std::string_view arrow() const { return utf8_ ? "\u2192" : "->"; }

  // Shows "TEXT: " on the question stream and returns the first non-empty answer. End of
  // input: RunAborted(1) saying so, with `hint` (how to answer without a terminal) as a second
  // line when it is not empty. A signal: RunAborted::interrupted(130/143), the terminal's echo
  // restored.
  std::string prompt(std::string_view text, std::string_view hint = {});
  // The same without echo when the input is a terminal.
  std::string prompt_hidden(std::string_view text, std::string_view hint = {});

  // Called before any line is shown: a progress bar drawn in place wipes itself there.
  void set_before_message(std::function<void()> hook) { before_message_ = std::move(hook); }

  // What a display still owes (its last frame or line) when an exception unwinds it: kept until
  // the exception's message is shown, so the message comes first, where the display stopped.
  void hold(std::function<void()> output) { held_.push_back(std::move(output)); }
  // Shows what was held, in order, and forgets it.
  void show_held();
  // Shows what ended the run: the message of `aborted` a line at a time on its channel
  // (print_error, or line for a plain one), then what was held for it.
  void show_abort(const RunAborted& aborted);

  std::ostream& out() { return *out_; }
  // Whether a progress bar may be redrawn in place on stdout.
  bool can_redraw() const { return can_redraw_; }
  void set_can_redraw(bool redraw) { can_redraw_ = redraw; }
  // Whether a question's lines and prompts go to stderr instead of stdout.
  bool questions_on_err() const { return questions_on_err_; }
  void set_questions_on_err(bool on_err) { questions_on_err_ = on_err; }

  // --quiet: no progress display and no row notices; errors and plain lines stay.
  void set_quiet(bool quiet) { quiet_ = quiet; }
  bool quiet() const { return quiet_; }
  // What the output needs once it moves to stderr: whether a bar may be redrawn there, and
  // where the width of stderr's terminal is read. By default neither.
  void set_err_traits(bool redraw, WidthSource width) {
    err_can_redraw_ = redraw;
    err_width_source_ = std::move(width);
  }
  // From now on every line meant for stdout goes to stderr, whose colour, redrawing and width
  // it then follows, so stdout carries something else alone (a report for a script).
  void move_output_to_err();

 private:
  std::string ask(std::string_view text, bool hidden, std::string_view hint);
  // The stream a question is written to, with stdout flushed first when that is stderr, so
  // both keep their order on a shared terminal.
  std::ostream& question_stream();
  // One message line on `stream`, in `colour_code` when `color`, flushed.
  static void write_line(std::ostream& stream, bool color, std::string_view colour_code,
                         std::string_view text);

  std::ostream* out_;  // stdout, or stderr once the output moved there
  std::ostream& err_;
  LineSource& in_;
  const Interrupts& interrupts_;
  bool out_color_;
  bool err_color_;
  bool can_redraw_;
  bool questions_on_err_ = false;
  bool verbose_ = false;
  bool quiet_ = false;
  int lines_held_ = 0;
  bool utf8_ = true;
  bool err_can_redraw_ = false;
  Clock clock_;
  SteadyClock steady_clock_;
  WidthSource width_source_;
  WidthSource err_width_source_;
  std::function<void()> before_message_;
  std::vector<std::function<void()>> held_;
};

// "HH:MM:SS.ffffff" in local time; the fraction is left out at an exact second.
std::string format_trace_time(std::chrono::system_clock::time_point when);

}  // namespace morv::base
