#pragma once

#include <optional>
#include <string>

namespace morv::service {

// How the run logs in, as the command line and the prompts settled it: a non-empty token wins
// over the user and the password. Passed whole, by name, never secret by secret.
struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

}  // namespace morv::service
