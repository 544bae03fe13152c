/*
 * Forwards the records code's output, questions and clock reads to a base::Console, adding no text
 * or state of its own.
 */
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/console.h"
#include "records/screen.h"

namespace morv::upload {

// The records' screen over the run's console: each line on the console's channel of that name.
class ConsoleScreen final : public records::Screen {
 public:
  explicit ConsoleScreen(base::Console& console) : console_(console) {}

  void line(std::string_view text) override { console_.line(text); }
  void ask_line(std::string_view text) override { console_.ask_line(text); }
  void success(std::string_view text) override { console_.print_success(text); }
  void error(std::string_view text) override { console_.print_error(text); }
  void trace(std::string_view text) override { console_.vlog(text); }
  // Whatever the prompt throws, such as base::RunAborted when the input ends, passes through to
  // the caller.
  std::string ask(std::string_view text, std::string_view hint) override {
    return console_.prompt(text, hint);
  }
  bool quiet() const override { return console_.quiet(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return console_.steady_now();
  }

 private:
  // Held by reference, not owned: the console must outlive this screen.
  base::Console& console_;
};

}  // namespace morv::upload
