#include "base/progress.h"

#include <fmt/format.h>

namespace morv::base {
namespace {

constexpr int BAR_WIDTH = 30;

std::string clock_text(double seconds) {
  if (!(seconds >= 0) || seconds > 359999) return "--:--";
  auto s = static_cast<long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace

Progress::Progress(Console& console, std::string label, std::size_t total)
    : console_(console),
      label_(std::move(label)),
      total_(total),
      terminal_(console.can_redraw()),
      started_(std::chrono::steady_clock::now()),
      last_draw_(started_) {
  if (terminal_) {
    console_.set_before_message([this] { clear(); });
    draw(false);
  } else {
    console_.line(label_);
  }
}

Progress::~Progress() { finish(); }

void Progress::step() {
  ++done_;
  if (!terminal_) return;
  auto now = std::chrono::steady_clock::now();
  // Redrawing costs a write per item; ten frames a second are enough for the eye.
  if (now - last_draw_ >= std::chrono::milliseconds(100) || done_ == total_) {
    last_draw_ = now;
    draw(false);
  }
}

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  if (terminal_) {
    console_.set_before_message(nullptr);
    draw(true);
    console_.out() << '\n';
    console_.out().flush();
  }
}

void Progress::clear() {
  if (!terminal_ || finished_) return;
  console_.out() << "\r\033[K";
  console_.out().flush();
  last_draw_ = {};  // redraw at the next step
}

void Progress::draw(bool final) {
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
  double remaining = rate > 0 ? static_cast<double>(total_ - done_) / rate : -1.0;
  int filled = total_ == 0 ? BAR_WIDTH
                           : static_cast<int>(BAR_WIDTH * static_cast<double>(done_) /
                                              static_cast<double>(total_));
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(BAR_WIDTH, '-');
  console_.out() << fmt::format("\r\033[K{} [{}] {}/{} {:.1f}/s {} {}", label_, bar, done_, total_,
                                rate, final ? "in" : "eta",
                                clock_text(final ? elapsed : remaining));
  console_.out().flush();
}

}  // namespace morv::base
