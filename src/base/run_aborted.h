#pragma once

#include <exception>

namespace morv::base {

// Ends the run with `status`. Whoever throws it has already shown the reason through
// print_error (or, for a stop the user chose, a plain line); only cli::run catches it, so
// destructors (the resume log, the terminal's echo) run on the way out.
class RunAborted : public std::exception {
 public:
  explicit RunAborted(int status, bool reported = true) : status_(status), reported_(reported) {}
  // A stop the user asked for (Ctrl-C, SIGTERM) found where nothing is shown: ends with
  // `status` (130, 143), and the command line reports it.
  static RunAborted interrupted(int status) { return RunAborted(status, false); }
  int status() const { return status_; }
  bool reported() const { return reported_; }
  const char* what() const noexcept override { return "run aborted"; }

 private:
  int status_;
  bool reported_;
};

}  // namespace morv::base
