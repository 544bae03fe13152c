#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace morv {

// Where prompts read their answers: one line at a time, without its line break.
class LineSource {
 public:
  enum class Result { line, end_of_input, interrupted };
  virtual ~LineSource() = default;
  virtual Result read_line(std::string& line) = 0;
  // Whether typed text is echoed by a terminal (hidden prompts switch the echo off).
  virtual bool is_terminal() const { return false; }
  // Turns the terminal's echo off until the returned guard is destroyed; no-op otherwise.
  virtual std::shared_ptr<void> hide_echo() { return nullptr; }
};

// Reads lines from a file descriptor with read(2), so that a signal interrupts a waiting prompt.
class FdLineSource : public LineSource {
 public:
  explicit FdLineSource(int fd);
  Result read_line(std::string& line) override;
  bool is_terminal() const override;
  std::shared_ptr<void> hide_echo() override;

 private:
  int fd_;
  std::string buffer_;
  bool eof_ = false;
};

// Answers given in advance, one per prompt; then the end of input. Tests and benchmarks use it
// in place of a terminal.
class ScriptedLines : public LineSource {
 public:
  explicit ScriptedLines(std::deque<std::string> lines = {}) : lines_(std::move(lines)) {}
  Result read_line(std::string& line) override;

 private:
  std::deque<std::string> lines_;
};

// The tool's four output channels: plain lines, prompts, success/error messages and the
// verbose trace. Streams and clock are handed in so tests compare exact text.
class Console {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  Console(std::ostream& out, std::ostream& err, LineSource& in, bool out_color, bool err_color);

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
  bool out_color_;
  bool err_color_;
  bool out_color_capable_;
  bool verbose_ = false;
  Clock clock_;
  std::function<void()> before_message_;
};

// "HH:MM:SS.ffffff" in local time; the fraction is left out at an exact second.
std::string format_trace_time(std::chrono::system_clock::time_point when);

// Wraps the loop over the products to post: on a terminal a bar with count, rate and remaining
// time redrawn in place; otherwise the label line once. Finishes on destruction.
class Progress {
 public:
  Progress(Console& console, std::string label, std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One item taken from the list.
  void step();
  // Ends the display (idempotent).
  void finish();
  // Wipes the bar so a message can take its line; the next step draws it again.
  void clear();

 private:
  void draw(bool final);

  Console& console_;
  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool terminal_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace morv
