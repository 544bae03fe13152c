#pragma once

#include <exception>

namespace morv {

// Ends the run with `status`. Whoever throws it has already shown the reason through
// print_error (or, for a stop the user chose, a plain line); only cli::run catches it, so
// destructors (the resume log, the terminal's echo) run on the way out.
class RunAborted : public std::exception {
 public:
  explicit RunAborted(int status) : status_(status) {}
  int status() const { return status_; }
  const char* what() const noexcept override { return "run aborted"; }

 private:
  int status_;
};

}  // namespace morv
