/*
 * Shows how far a loop has got, either as a bar redrawn in place or as plain lines on a 10-second
 * grid. The constructor picks the mode from the console; step() and tick() then pass through a
 * time check before they print. Both ways of ending, finish() and hold_end(), set finished_ first,
 * so the end appears once and later calls print nothing. On a terminal the console holds a
 * callback into this object, which both endings replace before the object is gone.
 */
#include "base/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include "base/display_width.h"

namespace morv::base {
namespace {

constexpr std::size_t BAR_WIDTH = 30;
// A bar narrower than this says too little to be worth its room.
constexpr std::size_t MIN_BAR_WIDTH = 10;
// Ten frames a second are enough for the eye; each costs a write.
constexpr std::chrono::milliseconds FRAME_INTERVAL{100};

std::string clock_text(double seconds) {
  // The negated test also catches NaN, and frame() passes -1 when it has no estimate. The upper
  // bound is 99:59:59.
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  auto s = static_cast<long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

// The bar's line for a terminal line with `room` columns (see Progress for the order in which
// parts give way).
std::string fitted_line(std::string_view label, std::size_t done, std::size_t total,
                        std::string_view speed, std::size_t room) {
  const std::string count = fmt::format("{}/{}", done, total);
  const std::size_t label_columns = display_width(label);
  // label + " [" + bar + "] " + count + " " + speed
  const std::size_t around_bar = label_columns + 4 + count.size() + 1 + speed.size();
  if (room >= around_bar + MIN_BAR_WIDTH) {
    // With a 22-column label, "1200/10000" and "120.0/s eta 01:13", the rest takes 22 + 4 + 10 + 1
    // + 17 = 54 columns, so a room of 83 leaves 29 cells and a room of 64 the minimum of 10.
    const std::size_t width = std::min(BAR_WIDTH, room - around_bar);
    // An empty list shows a full bar, which also avoids dividing by zero; `done` may exceed
    // `total`, so the fill is capped below.
    const auto filled = total == 0 ? width
                                   : static_cast<std::size_t>(static_cast<double>(width) *
                                                              static_cast<double>(done) /
                                                              static_cast<double>(total));
    std::string bar(std::min(filled, width), '#');
    bar.resize(width, '-');
    return fmt::format("{} [{}] {} {}", label, bar, count, speed);
  }
  if (room >= label_columns + 1 + count.size() + 1 + speed.size()) {
    return fmt::format("{} {} {}", label, count, speed);
  }
  if (room >= label_columns + 1 + count.size()) return fmt::format("{} {}", label, count);
  if (room > count.size() + 1) {
    // The check above keeps this unsigned subtraction from wrapping and leaves the label at least
    // one column.
    return fmt::format("{} {}", display_prefix(label, room - count.size() - 1), count);
  }
  return std::string(display_prefix(count, room));
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

std::string elapsed_text(std::chrono::steady_clock::duration elapsed) {
  using std::chrono::duration_cast;
  // The cast cuts toward zero, so 9999 ms is 99 tenths and reads "9.9 s"; a negative time is
  // raised to 0.
  const auto tenths = std::max<long long>(
      0, duration_cast<std::chrono::duration<long long, std::deci>>(elapsed).count());
  if (tenths < 100) return fmt::format("{}.{} s", tenths / 10, tenths % 10);
  const long long s = tenths / 10;
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, s / 60 % 60);
}

// Members are initialized in their declared order, which this list relies on: tallied_ takes its
// size from words_, and last_draw_ and next_report_ start from started_.
Progress::Progress(Console& console, std::string label, std::size_t total, ProgressWords words)
    : console_(console),
      label_(std::move(label)),
      total_(total),
      words_(std::move(words)),
      tallied_(words_.tallies.size(), 0),
      terminal_(console.can_redraw()),
      quiet_(console.quiet()),
      uncaught_(std::uncaught_exceptions()),
      started_(console.steady_now()),
      last_draw_(started_),
      next_report_(started_ + PLAIN_INTERVAL) {
  if (quiet_) {
    finished_ = true;  // every call below is then a no-op
  } else if (terminal_) {
    console_.set_before_message([this] { clear(); });
    draw(false);
  } else {
    console_.line(label_);
  }
}

Progress::~Progress() {
  // Compared with the count at construction, not with zero, so a display created while another
  // exception is already unwinding still ends normally.
  if (std::uncaught_exceptions() > uncaught_) {
    hold_end();
  } else {
    finish();
  }
}

void Progress::hold_end() {
  if (finished_) return;
  finished_ = true;
  Console& console = console_;
  if (!terminal_) {
    // The line is built now, while the object lives; the held function captures only the console
    // and the finished text, never `this`.
    console.hold([&console, line = report_line(console.steady_now())] { console.line(line); });
    return;
  }
  // The message still wipes the bar's line before it is shown, as it would on a live display.
  console.set_before_message([&console] {
    console.out() << "\r\033[K";
    console.out().flush();
  });
  // frame(true) runs here, at capture, so the frame shows the time of the unwinding. When run, the
  // function first removes the wiping callback, which would otherwise outlast the display.
  console.hold([&console, last = frame(true)] {
    console.set_before_message(nullptr);
    console.out() << last << '\n';
    console.out().flush();
  });
}

void Progress::step(Outcome outcome) {
  // Skipped items go to tally 0, the only one in the default words; posted ones appear in the done
  // count alone.
  step(outcome == Outcome::skipped ? std::optional<std::size_t>(0) : std::nullopt);
}

void Progress::step(std::optional<std::size_t> tally) {
  // Counting comes before the finished_ check, so the numbers stay right even when nothing is
  // shown.
  ++done_;
  if (tally && *tally < tallied_.size()) ++tallied_[*tally];
  if (finished_) return;
  const auto now = console_.steady_now();
  if (!terminal_) {
    report_if_due(now);
    return;
  }
  // A wiped bar and the last item are drawn without waiting for the frame interval, so the bar
  // comes back after a message and reaches its full count.
  if (wiped_ || now - last_draw_ >= FRAME_INTERVAL || done_ == total_) draw(false);
}

void Progress::tick() {
  if (finished_) return;
  const auto now = console_.steady_now();
  if (!terminal_) {
    report_if_due(now);
  } else if (wiped_ || now - last_draw_ >= FRAME_INTERVAL) {
    draw(false);
  }
}

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  if (terminal_) {
    // The callback goes first: it captures `this`, and no later message may wipe the final frame.
    console_.set_before_message(nullptr);
    draw(true);
    console_.out() << '\n';
    console_.out().flush();
  } else {
    report(console_.steady_now());
  }
}

void Progress::clear() {
  if (!terminal_ || finished_) return;
  console_.out() << "\r\033[K";
  console_.out().flush();
  wiped_ = true;  // redraw at the next step
}

void Progress::report_if_due(std::chrono::steady_clock::time_point now) {
  // The next mark moves in whole intervals from the start, not from now: a call at 70 s with the
  // mark at 30 s prints one line and sets the mark to 80 s.
  if (now < next_report_) return;
  while (next_report_ <= now) next_report_ += PLAIN_INTERVAL;
  report(now);
}

void Progress::report(std::chrono::steady_clock::time_point now) {
  console_.line(report_line(now));
}

std::string Progress::report_line(std::chrono::steady_clock::time_point now) const {
  const double elapsed = seconds_between(started_, now);
  // Zero elapsed time gives a rate of 0 instead of a division by zero; 1202 items in 70 s round to
  // 17.
  const long long rate = elapsed > 0 ? std::llround(static_cast<double>(done_) / elapsed) : 0;
  std::string line = fmt::format("{} {} of {} products ({}/s), ", words_.verb, done_, total_, rate);
  for (std::size_t i = 0; i < tallied_.size(); ++i) {
    line += fmt::format("{} {}, ", tallied_[i], words_.tallies[i]);
  }
  return line + elapsed_text(now - started_);
}

void Progress::draw(bool final) {
  console_.out() << frame(final);
  console_.out().flush();
}

// Building a frame also restarts the frame interval and clears wiped_, so call it only for text
// that will be shown.
std::string Progress::frame(bool final) {
  const auto now = console_.steady_now();
  last_draw_ = now;
  wiped_ = false;
  const double elapsed = seconds_between(started_, now);
  const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
  // The done_ <= total_ test keeps the unsigned difference from wrapping when more items end than
  // the total says; -1 then reads "--:--". For 8800 items left at 120/s it is 73.3 s, "01:13".
  const double remaining =
      rate > 0 && done_ <= total_ ? static_cast<double>(total_ - done_) / rate : -1.0;
  const std::string speed = fmt::format("{:.1f}/s {} {}", rate, final ? "in" : "eta",
                                        clock_text(final ? elapsed : remaining));
  const int width = console_.width();
  const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
  return "\r\033[K" + fitted_line(label_, done_, total_, speed, room);
}

}  // namespace morv::base
