#pragma once

#include <cstddef>
#include <string>

#include "base/pipe_ends.h"

namespace morv::base {

// What reading a password or token from a file found.
struct SecretFile {
  enum class Fault {
    none,
    unreadable,     // it cannot be opened or read: `error` is the errno
    empty,          // no line, or an empty one
    several_lines,  // more than the one line
    too_long,       // longer than MAX_SECRET_FILE bytes: surely not a secret
    stopped,        // a stop request ended the wait for a pipe's writer
  };
  std::string value;  // the line without its line break; empty unless `fault` is none
  Fault fault = Fault::none;
  int error = 0;
};

inline constexpr std::size_t MAX_SECRET_FILE = 65536;

// Reads the one line of a secret file, `path` ("-": standard input) and drops its line break
// ("\n" or "\r\n"). A file must hold that line and nothing after it. Standard input is read a
// byte at a time with read(2), up to the first line break and not a byte further, since the
// questions asked later read their answers from it too. A pipe or FIFO (<(...), mkfifo) is read
// to its writers' end as read_all_waiting reads it, with `wait`.
SecretFile read_secret_file(const std::string& path, const PeerWait& wait = {});

}  // namespace morv::base
