#include "cli/credential_options.h"

#include <fmt/format.h>

#include <cstring>
#include <iostream>

#include "base/core_dumps.h"
#include "base/run_aborted.h"
#include "base/secret_file.h"
#include "base/signals.h"
#include "base/text.h"

namespace morv::cli {
namespace {

// Reads the secret file of `option` into `value`; otherwise the usage error's message, which
// names the file and never holds what it read.
std::optional<std::string> read_secret(const char* option, const std::string& path,
                                       const char* what, std::optional<std::string>& value) {
  const base::Interrupts& interrupts = base::signal_interrupts();
  const base::SecretFile read = base::read_secret_file(
      path, {&interrupts, [&] {
               std::cerr << fmt::format(
                   "Waiting for a program to write {} {} (a pipe); Ctrl-C stops.\n", option, path);
             }});
  const std::string name = path == "-" ? "- (standard input)" : path;
  switch (read.fault) {
    case base::SecretFile::Fault::stopped:
      throw base::RunAborted::interrupted(interrupts.exit_status());
    case base::SecretFile::Fault::none:
      value = read.value;
      return std::nullopt;
    case base::SecretFile::Fault::unreadable:
      return fmt::format("cannot read {} {}: {}", option, name, std::strerror(read.error));
    case base::SecretFile::Fault::empty:
      return fmt::format("{} {} is empty; it must hold the {} on one line", option, name, what);
    case base::SecretFile::Fault::several_lines:
      return fmt::format("{} {} holds more than one line; it must hold the {} alone on one line",
                         option, name, what);
    case base::SecretFile::Fault::too_long:
      return fmt::format("{} {} is too long to hold a {}", option, name, what);
  }
  return std::nullopt;
}

// A token goes into a header line of every request, a user name into the summary: a control
// character would add a header or drive the terminal. The value itself is never repeated.
std::optional<std::string> control_character_problem(const char* option,
                                                     const std::optional<std::string>& value) {
  if (!value || !base::has_control_character(*value)) return std::nullopt;
  if (value->back() == '\n' || value->back() == '\r') {
    return fmt::format(
        "{} ends with a line break; remove it (a value read from a file or "
        "pasted often keeps one)",
        option);
  }
  if (value->find_first_of("\r\n") != std::string::npos) {
    return fmt::format("{} holds a line break, which it cannot carry", option);
  }
  return fmt::format("{} holds a control character, which it cannot carry", option);
}

// Completes the credentials from the profile, after the command line and the environment: its
// token-file when no token was given and no --user, its user when there is no token and no
// --user, its password-file when there is no token and no password. Reads the files it takes
// (each file readable by others gets a warning). The usage error's message on failure.
std::optional<std::string> take_profile_credentials(const Profile& profile, bool user_given,
                                                    Options& options) {
  service::Credentials& given = options.credentials;
  const auto take = [&](const std::string& path, const char* key, const char* what,
                        std::optional<std::string>& value) -> std::optional<std::string> {
    const std::string option = fmt::format("profile \"{}\"'s {}", profile.name, key);
    if (auto problem = read_secret(option.c_str(), path, what, value)) return problem;
    if (auto warning = shared_secret_warning(path, key, profile.name)) {
      options.warnings.push_back(*warning);
    }
    return std::nullopt;
  };
  if (!given.token && !user_given && profile.token_file) {
    if (auto problem = take(*profile.token_file, "token-file", "token", given.token)) {
      return problem;
    }
    options.token_source = Source::profile;
  }
  if (given.token) return std::nullopt;
  if (!user_given && profile.user) given.user = profile.user;
  if (!given.password && profile.password_file) {
    if (auto problem = take(*profile.password_file, "password-file", "password", given.password)) {
      return problem;
    }
    options.password_source = Source::profile;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> from_environment(const Environment& environment, const char* name) {
  const char* value = environment(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The process list (ps, /proc/PID/cmdline) shows the argument memory to every user of the
// machine: the values of --token and --password there are overwritten with NUL bytes once
// CLI11 has copied them, so only the option names stay.
void hide_secret_values(int argc, char** argv) {
  static const std::string_view SECRET_OPTIONS[] = {"--token", "--password"};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    for (std::string_view option : SECRET_OPTIONS) {
      char* value = nullptr;
      if (arg == option && i + 1 < argc) {
        value = argv[++i];
      } else if (arg.size() > option.size() && arg.substr(0, option.size()) == option &&
                 arg[option.size()] == '=') {
        value = argv[i] + option.size() + 1;
      }
      if (value != nullptr) {
        std::memset(value, 0, std::strlen(value));
        break;
      }
    }
  }
}

std::optional<std::string> complete_credentials(Options& options, const SecretFiles& files,
                                                const Environment& environment,
                                                const Profile* profile, bool user_given) {
  service::Credentials& given = options.credentials;
  if (given.token && files.token) {
    return std::string("--token and --token-file cannot be given together");
  }
  if (given.password && files.password) {
    return std::string("--password and --password-file cannot be given together");
  }
  if (files.token && files.password && *files.token == "-" && *files.password == "-") {
    return std::string("--token-file and --password-file cannot both read standard input");
  }
  if (files.token) {
    if (auto problem = read_secret("--token-file", *files.token, "token", given.token)) {
      return problem;
    }
    options.token_source = Source::file;
  }
  if (files.password) {
    if (auto problem =
            read_secret("--password-file", *files.password, "password", given.password)) {
      return problem;
    }
    options.password_source = Source::file;
  }
  if (!given.token && !given.user) {
    if ((given.token = from_environment(environment, "MORV_TOKEN"))) {
      options.token_source = Source::environment;
    }
  }
  if (!given.password) {
    if ((given.password = from_environment(environment, "MORV_PASSWORD"))) {
      options.password_source = Source::environment;
    }
  }
  if (profile != nullptr) {
    if (auto problem = take_profile_credentials(*profile, user_given, options)) return problem;
  }
  if (given.token || given.password) base::keep_secrets_out_of_core_dumps();
  return std::nullopt;
}

std::optional<std::string> credential_problem(const Options& options) {
  const service::Credentials& given = options.credentials;
  const char* token_name = options.token_source == Source::environment ? "MORV_TOKEN"
                           : options.token_source == Source::file      ? "--token-file"
                           : options.token_source == Source::profile   ? "the profile's token-file"
                                                                       : "--token";
  for (auto [name, value] :
       {std::pair{token_name, &given.token}, std::pair{"--user", &given.user}}) {
    if (auto problem = control_character_problem(name, *value)) {
      return problem;
    }
  }
  return std::nullopt;
}

}  // namespace morv::cli
