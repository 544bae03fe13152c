#pragma once

// A console for unit tests: string streams, colours off, answers given in advance, a fixed
// clock, and a steady clock and terminal width the test sets (`now`, `columns`), so messages,
// trace lines and progress displays are compared word for word.

#include <chrono>
#include <deque>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/run_aborted.h"
#include "upload/console_screen.h"

namespace morv::testing {

struct TestConsole {
  explicit TestConsole(std::deque<std::string> answers = {})
      : in(std::move(answers)), console(out, err, in, false, false, interrupts) {
    console.set_clock([] { return when(); });
    console.set_steady_clock([this] { return now; });
    console.set_width_source([this] { return columns; });
  }
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;
  // The clock's fixed time, and the line vlog writes for `text` at it.
  static std::chrono::system_clock::time_point when() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                 std::chrono::microseconds(123456));
  }
  static std::string trace(std::string_view text) {
    return base::format_trace_time(when()) + " " + std::string(text) + "\n";
  }

  std::ostringstream out;
  std::ostringstream err;
  base::ScriptedLines in;
  base::ManualInterrupts interrupts;
  base::Console console;
  upload::ConsoleScreen screen{console};  // what the records see of it
  std::chrono::steady_clock::time_point now{};
  int columns = base::Console::DEFAULT_WIDTH;
};

// Runs `action`, which is expected to end the run; the status it ended with, or -1 when it
// returned normally.
template <typename F>
int aborted_status(F&& action) {
  try {
    action();
  } catch (const base::RunAborted& aborted) {
    return aborted.status();
  }
  return -1;
}

// How an action ended the run: the status and message of its RunAborted (status -1 when it
// returned), and whether the message is plain lines rather than an error.
struct Ending {
  int status = -1;
  std::string message;
  bool plain = false;

  friend bool operator==(const Ending& a, const Ending& b) {
    return a.status == b.status && a.message == b.message && a.plain == b.plain;
  }
  friend std::ostream& operator<<(std::ostream& out, const Ending& ending) {
    return out << "status " << ending.status << (ending.plain ? ", plain \"" : ", error \"")
               << ending.message << '"';
  }
};

template <typename F>
Ending ending_of(F&& action) {
  try {
    action();
  } catch (const base::RunAborted& aborted) {
    return {aborted.status(), aborted.message(),
            aborted.channel() == base::RunAborted::Channel::plain};
  }
  return {};
}

}  // namespace morv::testing
