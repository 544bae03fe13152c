#include "cli/settings.h"

#include <fmt/format.h>

namespace morv::cli {
using base::Console;

namespace {

bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

std::string settings_line(std::string_view label, std::string_view value) {
  return fmt::format("\t{:<21}{}", label, value);
}

std::string shortened_token(std::string_view token) {
  return std::string(token.substr(0, 10)) + "...";
}

void prompt_credentials(Options& options, Console& console) {
  upload::Credentials& given = options.credentials;
  if (!missing(given.token)) return;
  if (!missing(given.user) && !missing(given.password)) return;
  if (missing(given.user)) given.user = console.prompt("Email on the system");
  if (missing(given.password)) given.password = console.prompt_hidden("Your password");
}

std::string resume_log_path(const Options& options) {
  return options.logfile ? *options.logfile : options.csv + ".log";
}

void print_settings(const Options& options, Console& console) {
  const std::string rule(62, '=');
  console.line(rule);
  console.print_success("Running utility with these settings\n");
  const upload::Credentials& given = options.credentials;
  std::string who =
      !missing(given.user) ? *given.user : shortened_token(given.token.value_or(""));
  console.line(settings_line("Server", options.server));
  console.line(settings_line("Username/token", who));
  console.line(settings_line("Input File", options.csv));
  console.line(settings_line("Log File", resume_log_path(options)));
  console.line(settings_line("Verbose Logging", options.verbose ? "True" : "False"));
  console.line(rule);
}

}  // namespace morv::cli
