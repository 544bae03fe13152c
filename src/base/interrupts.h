#pragma once

#include <atomic>

#include "base/fd.h"

namespace morv::base {

// The user's requests to stop (Ctrl-C, SIGTERM) as the loops and waits of every layer see them:
// an interface, so tests raise them without signals.
class Interrupts {
 public:
  virtual ~Interrupts() = default;
  // Requests so far: 0 none; 1 finish what is in flight, then stop; 2 or more stop at once.
  virtual int count() const = 0;
  // The exit status of an interrupted run: 128 + the first signal's number (130, 143); 0 when
  // nothing was requested.
  virtual int exit_status() const = 0;
  // A descriptor that becomes readable at the first request and stays so (-1: none); a wait
  // polls it beside its own descriptors, so a request ends the wait at once.
  virtual int wake_fd() const { return -1; }
  bool requested() const { return count() > 0; }
};

// Requests raised by hand, with a wake descriptor of their own: tests, and the benchmarks.
class ManualInterrupts : public Interrupts {
 public:
  ManualInterrupts();
  ManualInterrupts(const ManualInterrupts&) = delete;
  ManualInterrupts& operator=(const ManualInterrupts&) = delete;

  // One more request; the first one's `status` is the run's.
  void raise(int status);
  int count() const override { return count_; }
  int exit_status() const override { return status_; }
  int wake_fd() const override { return wake_read_.get(); }

 private:
  Fd wake_read_, wake_write_;  // the pipe a request writes a byte to
  std::atomic<int> count_{0};
  std::atomic<int> status_{0};
};

}  // namespace morv::base
