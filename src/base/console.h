#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/interrupts.h"
#include "base/line_source.h"

namespace morv::base {

// The tool's four output channels: plain lines, prompts, success/error messages and the
// verbose trace. Streams and clock are handed in so tests compare exact text.
class Console {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `interrupts` ends a waiting prompt (status 130/143).
  Console(std::ostream& out, std::ostream& err, LineSource& in, bool out_color, bool err_color,
          const Interrupts& interrupts);

  // The process's console: stdout, stderr and fd 0; colour only on a terminal without NO_COLOR.
  static Console& standard();

  void set_verbose(bool verbose) { verbose_ = verbose; }
  bool verbose() const { return verbose_; }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // A plain line on stdout.
  void line(std::string_view text);
  // Progress or success, green on a terminal, on stdout.
  void print_success(std::string_view text);
  // An error or warning, red on a terminal, on stderr.
  void print_error(std::string_view text);
  // The verbose trace: "HH:MM:SS[.ffffff] text" on stdout, only when verbose.
  void vlog(std::string_view text);

  // Shows "TEXT: " and returns the first non-empty answer. End of input: print_error and
  // RunAborted(1). A signal: RunAborted(130/143), the terminal's echo restored.
  std::string prompt(std::string_view text);
  // The same without echo when the input is a terminal.
  std::string prompt_hidden(std::string_view text);

  // Called before any line is shown: a progress bar drawn in place wipes itself there.
  void set_before_message(std::function<void()> hook) { before_message_ = std::move(hook); }

  std::ostream& out() { return out_; }
  bool out_is_terminal() const { return out_color_capable_; }
  void set_out_terminal(bool terminal) { out_color_capable_ = terminal; }

 private:
  std::string ask(std::string_view text, bool hidden);

  std::ostream& out_;
  std::ostream& err_;
  LineSource& in_;
  const Interrupts& interrupts_;
  bool out_color_;
  bool err_color_;
  bool out_color_capable_;
  bool verbose_ = false;
  Clock clock_;
  std::function<void()> before_message_;
};

// "HH:MM:SS.ffffff" in local time; the fraction is left out at an exact second.
std::string format_trace_time(std::chrono::system_clock::time_point when);

}  // namespace morv::base
