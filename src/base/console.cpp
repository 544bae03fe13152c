#include "base/console.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "base/run_aborted.h"
#include "base/signals.h"

namespace morv::base {
namespace {

constexpr std::string_view GREEN = "\033[32m";
constexpr std::string_view RED = "\033[31m";
constexpr std::string_view RESET = "\033[0m";

bool colour_allowed(int fd) {
  const char* no_color = std::getenv("NO_COLOR");
  return isatty(fd) && (no_color == nullptr || *no_color == '\0');
}

}  // namespace

Console::Console(std::ostream& out, std::ostream& err, LineSource& in, bool out_color,
                 bool err_color, const Interrupts& interrupts)
    : out_(out),
      err_(err),
      in_(in),
      interrupts_(interrupts),
      out_color_(out_color),
      err_color_(err_color),
      out_color_capable_(out_color),
      clock_([] { return std::chrono::system_clock::now(); }) {}

Console& Console::standard() {
  static FdLineSource stdin_source(STDIN_FILENO, signal_interrupts());
  static Console console(std::cout, std::cerr, stdin_source, colour_allowed(STDOUT_FILENO),
                         colour_allowed(STDERR_FILENO), signal_interrupts());
  static bool once = [] {
    console.set_out_terminal(isatty(STDOUT_FILENO) != 0);
    return true;
  }();
  (void)once;
  return console;
}

void Console::line(std::string_view text) {
  if (before_message_) before_message_();
  out_ << text << '\n';
  out_.flush();
}

void Console::print_success(std::string_view text) {
  if (before_message_) before_message_();
  if (out_color_) {
    out_ << GREEN << text << RESET << '\n';
  } else {
    out_ << text << '\n';
  }
  out_.flush();
}

void Console::print_error(std::string_view text) {
  if (before_message_) before_message_();
  out_.flush();  // keep the order of both streams on a shared terminal
  if (err_color_) {
    err_ << RED << text << RESET << '\n';
  } else {
    err_ << text << '\n';
  }
  err_.flush();
}

void Console::vlog(std::string_view text) {
  if (!verbose_) return;
  if (before_message_) before_message_();
  out_ << format_trace_time(clock_()) << ' ' << text << '\n';
  out_.flush();
}

std::string Console::prompt(std::string_view text) { return ask(text, false); }

std::string Console::prompt_hidden(std::string_view text) { return ask(text, true); }

std::string Console::ask(std::string_view text, bool hidden) {
  std::string answer;
  for (;;) {
    out_ << text << ": ";
    out_.flush();
    LineSource::Result result;
    {
      auto echo_guard = hidden ? in_.hide_echo() : nullptr;
      result = in_.read_line(answer);
    }
    // A hidden answer's Enter was not echoed; an ended or interrupted prompt needs its line closed.
    bool close_line = (hidden && in_.is_terminal()) || result != LineSource::Result::line;
    if (close_line) {
      out_ << '\n';
      out_.flush();
    }
    if (result == LineSource::Result::interrupted) {
      print_error("Interrupted.");
      throw RunAborted(interrupts_.exit_status());
    }
    if (result == LineSource::Result::end_of_input) {
      print_error(fmt::format("No answer to \"{}\": the input ended.", text));
      throw RunAborted(1);
    }
    if (!answer.empty()) return answer;
  }
}

std::string format_trace_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = time_point_cast<std::chrono::seconds>(when);
  if (seconds > when) seconds -= std::chrono::seconds(1);
  auto micros = duration_cast<microseconds>(when - seconds).count();
  std::time_t t = system_clock::to_time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  if (micros == 0) return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  return fmt::format("{:02}:{:02}:{:02}.{:06}", local.tm_hour, local.tm_min, local.tm_sec, micros);
}

}  // namespace morv::base
