#pragma once

namespace morv::base {

// Keeps the secrets the process holds out of core files and debuggers from here on: the process
// becomes non-dumpable (prctl PR_SET_DUMPABLE 0, which also keeps other processes of the user
// from reading its memory) and its core file size limit, soft and hard, is 0, so a crash or
// Ctrl-\ leaves no core file. Called once a token or a password is read; idempotent; a refusal of
// the system is ignored (there is nothing better to do).
void keep_secrets_out_of_core_dumps();

}  // namespace morv::base
