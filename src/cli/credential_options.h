#pragma once

#include <optional>
#include <string>

#include "cli/options.h"
#include "cli/profile.h"

namespace morv::cli {

// The credentials' part of the command line: secret files, the environment's variables and a
// profile's files, taken in that order, and the values checked before anything is sent.

// The files --token-file and --password-file name ("-": standard input).
struct SecretFiles {
  std::optional<std::string> token;
  std::optional<std::string> password;
};

// An environment variable that is set and not empty.
std::optional<std::string> from_environment(const Environment& environment, const char* name);

// The process list (ps, /proc/PID/cmdline) shows the argument memory to every user of the
// machine: the values of --token and --password there are overwritten with NUL bytes once
// CLI11 has copied them, so only the option names stay.
void hide_secret_values(int argc, char** argv);

// Completes `options.credentials` after the command line: the secret files of `files` (see
// base::read_secret_file; a file readable by others is the profile's only to warn of), then
// MORV_TOKEN only when neither a token nor --user is given, MORV_PASSWORD in place of a password,
// then `profile`'s files and user (its token-file when no token was given and no --user
// (`user_given`), its user when there is no token and no --user, its password-file when there is
// no token and no password; each file readable by others gets a warning). Once a secret is held
// the process keeps it out of core files (base::keep_secrets_out_of_core_dumps). The usage
// error's message on failure, never holding a secret; a stop request while a pipe's writer is
// waited for: RunAborted::interrupted.
std::optional<std::string> complete_credentials(Options& options, const SecretFiles& files,
                                                const Environment& environment,
                                                const Profile* profile, bool user_given);

// A token goes into a header line of every request, a user name into the summary: the usage
// error's message for one that holds a control character (the value never repeated).
std::optional<std::string> credential_problem(const Options& options);

}  // namespace morv::cli
