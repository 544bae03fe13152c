#pragma once

namespace morv {

// SIGINT and SIGTERM only set a flag (installed without SA_RESTART, so a blocked read returns
// EINTR); the code that waits checks the flag and ends the run through RunAborted.
void install_signal_handlers();

// The first signal received, or 0 when none arrived.
int pending_signal();

// How many SIGINT/SIGTERM arrived so far (a second Ctrl-C abandons a request in flight).
int signal_count();

// The exit status for the pending signal: 130 for SIGINT, 143 for SIGTERM (128 + number).
int signal_exit_status();

// For tests: forget any signal received.
void reset_signals();

}  // namespace morv
