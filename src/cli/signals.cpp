#include "cli/signals.h"

#include <csignal>

#include "cli/run_aborted.h"

namespace morv {
namespace {

volatile std::sig_atomic_t first_signal = 0;
volatile std::sig_atomic_t received = 0;

extern "C" void on_signal(int sig) {
  if (first_signal == 0) first_signal = sig;
  received = received + 1;
}

}  // namespace

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read waiting at a prompt must return EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed stdout (a pager quit early) must not kill the run between a create and its log entry.
  std::signal(SIGPIPE, SIG_IGN);
}

int pending_signal() { return first_signal; }

int signal_count() { return received; }

int signal_exit_status() { return first_signal == 0 ? 0 : 128 + first_signal; }

RunAborted RunAborted::interrupted() { return RunAborted(signal_exit_status(), false); }

void reset_signals() {
  first_signal = 0;
  received = 0;
}

}  // namespace morv
