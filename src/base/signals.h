#pragma once

#include "base/interrupts.h"

namespace morv::base {

// SIGINT and SIGTERM only count and write a byte to a pipe (installed without SA_RESTART, so a
// blocked read returns EINTR); the code that waits polls the pipe or checks the count and ends
// the run through RunAborted. SIGPIPE is ignored. Idempotent.
void install_signal_handlers();

// The process's stop requests, fed by those handlers.
const Interrupts& signal_interrupts();

// For tests: forget every signal received.
void reset_signals();

}  // namespace morv::base
