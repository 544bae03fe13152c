/*
 * Writes the tool's messages, questions and trace to two streams and reads the answers to prompts.
 * console_traits() decides colour and redrawing from the terminals and environment, and standard()
 * applies them once to a shared console. The methods that write whole lines run the
 * before_message_ hook first, and output to stderr flushes the output stream before it, so both
 * keep their order on a shared terminal. Prompts loop in ask() until they get an answer, or throw
 * RunAborted, which show_abort() can print.
 */
#include "base/console.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <iostream>

#include "base/signals.h"

namespace morv::base {
namespace {

constexpr std::string_view GREEN = "\033[32m";
constexpr std::string_view RED = "\033[31m";
constexpr std::string_view RESET = "\033[0m";

// The columns of the terminal on `fd`; 0 when it is not a terminal or does not say.
int columns_of(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

ConsoleTraits console_traits(bool out_tty, bool err_tty, const char* term, const char* no_color) {
  const bool dumb = term != nullptr && std::string_view(term) == "dumb";
  const bool colour = !dumb && (no_color == nullptr || *no_color == '\0');
  ConsoleTraits traits;
  traits.out_color = out_tty && colour;
  traits.err_color = err_tty && colour;
  traits.redraw = out_tty && !dumb;
  traits.questions_on_err = !out_tty && err_tty;
  traits.err_redraw = err_tty && !dumb;
  return traits;
}

Console::Console(std::ostream& out, std::ostream& err, LineSource& in, bool out_color,
                 bool err_color, const Interrupts& interrupts)
    : out_(&out),
      err_(err),
      in_(in),
      interrupts_(interrupts),
      out_color_(out_color),
      err_color_(err_color),
      can_redraw_(out_color),
      clock_([] { return std::chrono::system_clock::now(); }),
      steady_clock_([] { return std::chrono::steady_clock::now(); }),
      width_source_([] { return DEFAULT_WIDTH; }),
      err_width_source_([] { return DEFAULT_WIDTH; }) {}

bool locale_is_utf8() {
  const char* set = std::setlocale(LC_CTYPE, "");
  // nl_langinfo() answers for the locale in force, so the comparison has to come before the reset
  // to "C". setlocale() changes the whole process, not just this thread.
  const bool utf8 = set != nullptr && std::string_view(nl_langinfo(CODESET)) == "UTF-8";
  std::setlocale(LC_CTYPE, "C");
  return utf8;
}

Console& Console::standard() {
  static const ConsoleTraits traits =
      console_traits(isatty(STDOUT_FILENO) != 0, isatty(STDERR_FILENO) != 0, std::getenv("TERM"),
                     std::getenv("NO_COLOR"));
  // The console keeps a reference to this source, so the source is built first and, as statics are
  // destroyed in reverse order, outlives it.
  static FdLineSource stdin_source(STDIN_FILENO, signal_interrupts());
  static Console console(std::cout, std::cerr, stdin_source, traits.out_color, traits.err_color,
                         signal_interrupts());
  // The initialiser of a static runs on the first call alone. Later calls therefore don't undo
  // what was changed since, such as the streams and width source switched by move_output_to_err().
  static bool once = [] {
    console.set_can_redraw(traits.redraw);
    console.set_questions_on_err(traits.questions_on_err);
    console.set_utf8(locale_is_utf8());
    console.set_width_source([] { return columns_of(STDOUT_FILENO); });
    console.set_err_traits(traits.err_redraw, [] { return columns_of(STDERR_FILENO); });
    return true;
  }();
  (void)once;
  return console;
}

int Console::width() const {
  const int columns = width_source_();
  return columns > 0 ? columns : DEFAULT_WIDTH;
}

void Console::move_output_to_err() {
  // What is still buffered for the old stream goes out before later lines reach stderr. The stderr
  // traits are copied here, so set_err_traits() must come before this call to have an effect on
  // the moved output.
  out_->flush();
  out_ = &err_;
  out_color_ = err_color_;
  can_redraw_ = err_can_redraw_;
  width_source_ = err_width_source_;
}

std::ostream& Console::question_stream() {
  if (!questions_on_err_) return *out_;
  out_->flush();
  return err_;
}

void Console::line(std::string_view text) {
  if (before_message_) before_message_();
  *out_ << text << '\n';
  if (lines_held_ == 0) out_->flush();
}

void Console::hold_lines(bool held) {
  // A count rather than a flag, so holds can nest: the inner release leaves lines waiting and the
  // outer one flushes. Each release needs an earlier hold, since line() flushes by itself only at
  // exactly 0.
  lines_held_ += held ? 1 : -1;
  if (lines_held_ == 0) out_->flush();
}

void Console::row_notice(std::string_view text) {
  if (!quiet_) print_error(text);
}

void Console::ask_line(std::string_view text) {
  if (before_message_) before_message_();
  std::ostream& stream = question_stream();
  stream << text << '\n';
  stream.flush();
}

void Console::print_success(std::string_view text) {
  if (before_message_) before_message_();
  write_line(*out_, out_color_, GREEN, text);
}

void Console::print_error(std::string_view text) {
  if (before_message_) before_message_();
  out_->flush();  // keep the order of both streams on a shared terminal
  write_line(err_, err_color_, RED, text);
}

void Console::write_line(std::ostream& stream, bool color, std::string_view colour_code,
                         std::string_view text) {
  if (color) {
    // The colour is reset before the newline, so it does not carry over into the next line.
    stream << colour_code << text << RESET << '\n';
  } else {
    stream << text << '\n';
  }
  stream.flush();
}

void Console::vlog(std::string_view text) {
  // Checked before the hook, so a silent trace does not disturb a progress bar.
  if (!verbose_) return;
  if (before_message_) before_message_();
  *out_ << format_trace_time(clock_()) << ' ' << text << '\n';
  out_->flush();
}

void Console::show_held() {
  // Taken out first: what is shown may hold more.
  std::vector<std::function<void()>> held;
  // An output that calls hold() appends to the now empty member instead of the vector being looped
  // over; it waits for the next show_held().
  held.swap(held_);
  for (const auto& output : held) output();
}

void Console::show_abort(const RunAborted& aborted) {
  const std::string& message = aborted.message();
  std::size_t start = 0;
  // Splits at newlines: "a\n\nb" shows three lines, the middle one blank, while a newline at the
  // very end adds no blank line and an empty message shows nothing.
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    const std::string_view text(message.data() + start, end - start);
    if (aborted.channel() == RunAborted::Channel::plain) {
      line(text);
    } else {
      print_error(text);
    }
    start = end + 1;
  }
  show_held();
}

std::string Console::prompt(std::string_view text, std::string_view hint) {
  return ask(text, false, hint);
}

std::string Console::prompt_hidden(std::string_view text, std::string_view hint) {
  return ask(text, true, hint);
}

std::string Console::ask(std::string_view text, bool hidden, std::string_view hint) {
  std::string answer;
  for (;;) {
    std::ostream& stream = question_stream();
    stream << text << ": ";
    stream.flush();
    LineSource::Result result;
    {
      // The guard lives only for this block, so it is gone before the line is closed below and
      // before either exception is thrown.
      auto echo_guard = hidden ? in_.hide_echo() : nullptr;
      result = in_.read_line(answer);
    }
    // A hidden answer's Enter was not echoed; an ended or interrupted prompt needs its line closed.
    bool close_line = (hidden && in_.is_terminal()) || result != LineSource::Result::line;
    if (close_line) {
      stream << '\n';
      stream.flush();
    }
    if (result == LineSource::Result::interrupted) {
      throw RunAborted::interrupted(interrupts_.exit_status());
    }
    if (result == LineSource::Result::end_of_input) {
      std::string message = fmt::format("No answer to \"{}\": the input ended.", text);
      if (!hint.empty()) message += fmt::format("\n{}", hint);
      throw RunAborted(1, std::move(message));
    }
    // An empty line is no answer: the loop shows the prompt again.
    if (!answer.empty()) return answer;
  }
}

std::string format_trace_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = time_point_cast<std::chrono::seconds>(when);
  // The cast rounds toward zero, which for a time before 1970 is a later second. At -0.25 s it
  // gives 0; stepping back to -1 s leaves 750000 microseconds, so the fraction is never negative.
  if (seconds > when) seconds -= std::chrono::seconds(1);  // the second it falls in
  const auto micros = duration_cast<microseconds>(when - seconds).count();
  const std::tm local = fmt::localtime(system_clock::to_time_t(seconds));
  if (micros == 0) return fmt::format("{:%H:%M:%S}", local);
  // Padding to six digits keeps the fraction's value: 1500 microseconds print as ".001500".
  return fmt::format("{:%H:%M:%S}.{:06}", local, micros);
}

}  // namespace morv::base
