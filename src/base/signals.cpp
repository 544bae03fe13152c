#include "base/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace morv::base {
namespace {

volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t received = 0;
int wake_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  if (first_signal == 0) first_signal = sig;
  received = received + 1;
  const int saved = errno;
  char byte = 1;
  (void)!::write(wake_pipe[1], &byte, 1);  // non-blocking: a full pipe is readable already
  errno = saved;
}

class SignalInterrupts : public Interrupts {
 public:
  int count() const override { return received; }
  int exit_status() const override { return first_signal == 0 ? 0 : 128 + first_signal; }
  int wake_fd() const override { return wake_pipe[0]; }
};

}  // namespace

void install_signal_handlers() {
  if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;  // waits then fall back to checking the count
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read waiting at a prompt must return EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed stdout (a pager quit early) must not kill the run between a create and its log entry.
  std::signal(SIGPIPE, SIG_IGN);
}

const Interrupts& signal_interrupts() {
  static SignalInterrupts interrupts;
  return interrupts;
}

void reset_signals() {
  first_signal = 0;
  received = 0;
  char drain[64];
  while (wake_pipe[0] >= 0 && ::read(wake_pipe[0], drain, sizeof drain) > 0) {
  }
}

}  // namespace morv::base
