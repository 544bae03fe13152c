#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"

namespace morv::base {

// What a progress display's plain line says: "VERB DONE of TOTAL products (R/s), N1 TALLY1, N2
// TALLY2, T". A run that only looks products up, or that compares them, has words of its own.
struct ProgressWords {
  std::string verb = "Posted";
  std::vector<std::string> tallies = {"skipped"};
};

// Wraps the loop over the products to post.
//
// Where the console may redraw (a terminal other than TERM=dumb), a line redrawn in place:
// "LABEL [####------] DONE/TOTAL R.R/s eta MM:SS", ending with "in MM:SS" once finished. It
// fits the terminal's width as it is at each redraw, one column kept free (a line that fills the
// last column makes some terminals wrap at once, and "\r\033[K" then clears only the new line):
// the bar shrinks from 30 cells down to 10, then goes; next the rate and time go; then the label
// is cut; on the narrowest terminals the count alone is shown, cut.
//
// Elsewhere (a file, a pipe, a dumb terminal), plain lines for a log: the label once at the
// start, then "Posted DONE of TOTAL products (R/s), S skipped, ELAPSED" (the words of the run:
// its verb and its tallies, see ProgressWords) at each 10-second mark
// (measured from the start, printed at the first step or tick on or after it; marks passed while
// nothing happened are not made up) and once when the display finishes, however the loop ended.
// R is the whole number of items per second, rounded (0 before any time has passed); ELAPSED
// is elapsed_text().
//
// When the console is quiet, nothing at all.
//
// Unwound by an exception, the display's end (the last frame, or the end line) is held by the
// console and shown after the exception's message (Console::show_abort), so the message that
// stopped the loop comes first, in the bar's place.
class Progress {
 public:
  // How one item ended: sent to the service, whatever it answered (posted), or refused as one
  // the service already has (skipped).
  enum class Outcome { posted, skipped };

  // How often a plain line is printed while the loop runs.
  static constexpr std::chrono::seconds PLAIN_INTERVAL{10};

  Progress(Console& console, std::string label, std::size_t total, ProgressWords words = {});
  ~Progress();  // finish(), or the end held while an exception unwinds it
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One item taken from the list, and how it ended.
  void step(Outcome outcome);
  // One item taken from the list, counted in tally `tally` of the words (none: in none).
  void step(std::optional<std::size_t> tally);
  // The list's length learned, or changed, on the way (a listing tells its total with each
  // page); the display shows it from its next frame or line.
  void set_total(std::size_t total) { total_ = total; }
  // Tally `tally` of the words holds `count` (what it counts is not an item of the list, such
  // as the pages a listing came in); an index the words lack is ignored.
  void set_tally(std::size_t tally, std::size_t count) {
    if (tally < tallied_.size()) tallied_[tally] = count;
  }
  // Lets the display follow the clock while no item ends (a slow or pausing service): the
  // bar's time is redrawn, and a plain line is printed when a 10-second mark has passed.
  void tick();
  // Ends the display (idempotent): the bar's final frame and a line break, or the plain end
  // line.
  void finish();
  // Wipes the bar so a message can take its line; the next step draws it again.
  void clear();

 private:
  void draw(bool final);
  // The bar's line at this moment: "\r\033[K" and the fitted text.
  std::string frame(bool final);
  // The end, held by the console for the message of the exception that unwinds the display.
  void hold_end();
  // The plain line when a 10-second mark has passed.
  void report_if_due(std::chrono::steady_clock::time_point now);
  void report(std::chrono::steady_clock::time_point now);
  std::string report_line(std::chrono::steady_clock::time_point now) const;

  Console& console_;
  std::string label_;
  std::size_t total_;
  std::size_t done_ = 0;
  ProgressWords words_;
  std::vector<std::size_t> tallied_;
  bool terminal_;
  bool quiet_;
  bool finished_ = false;
  bool wiped_ = false;  // the bar was wiped for a message and waits to be drawn again
  int uncaught_;        // exceptions in flight when the display started
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_;
  std::chrono::steady_clock::time_point next_report_;
};

// Elapsed time, cut (never rounded up): "S.T s" in tenths under 10 seconds ("0.0 s" at the
// start), then whole seconds: "S s" under a minute, "M min S s" under an hour, "H h M min" from
// an hour on.
std::string elapsed_text(std::chrono::steady_clock::duration elapsed);

}  // namespace morv::base
