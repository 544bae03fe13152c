#pragma once

#include <optional>
#include <string>

#include "upload/credentials.h"

namespace morv::cli {

inline constexpr const char* VERSION = MORV_VERSION;
inline constexpr const char* DEFAULT_SERVER = "api.morv.example";

// The command line, as typed.
struct Options {
  std::string csv;
  std::optional<std::string> logfile;
  std::string server = DEFAULT_SERVER;
  upload::Credentials credentials;  // --token, --user, --password
  bool verbose = false;
};

// What parsing decided: run with the options, or end at once with `exit_status` (help and
// version: 0 after printing; a usage error: 2 after a message on stderr).
struct ParseResult {
  std::optional<Options> options;
  int exit_status = 0;
};

// Reports a usage error on stderr as the command line does ("morv-upload: error: MESSAGE", then
// the usage line) and returns its exit status, 2.
int usage_error(const std::string& message);

// Parses argv. Checks only what needs no file access beyond stat(): the server's scheme and a
// log path that names the input itself.
ParseResult parse_command_line(int argc, char** argv);

}  // namespace morv::cli
