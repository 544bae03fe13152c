#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/console.h"

namespace morv::base {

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

}  // namespace morv::base
