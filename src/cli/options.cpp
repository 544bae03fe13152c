#include "cli/options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

#include "base/text.h"
#include "cli/settings.h"
#include "upload/server_url.h"

namespace morv::cli {
namespace {

std::string description() {
  return fmt::format(
      "Morv product uploader {}\n"
      "Creates products from a CSV file on the Morv product service's server.\n"
      "(default server: {})\n"
      "Developer documentation and support: https://developer.morv.example/\n",
      VERSION, DEFAULT_SERVER);
}

// Two paths name the same file when they reach the same inode (links included).
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << "morv-upload: error: " << message << "\n"
            << "Usage: " << app.get_name() << " [OPTIONS] csv (see --help)\n";
  return 2;
}

// CLI11 takes whatever follows a value option as its value, so "--user --verbose" would log in
// as "--verbose". A separate value that begins with "-" is refused; "--user=VALUE" carries one.
std::optional<std::string> value_that_looks_like_an_option(int argc, char** argv) {
  static const char* const VALUE_OPTIONS[] = {"--logfile", "--server", "--user", "--password",
                                              "--token"};
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    for (const char* option : VALUE_OPTIONS) {
      std::string_view next = argv[i + 1];
      if (arg == option && next.size() > 1 && next[0] == '-') {
        // The value is not repeated: it may be a password.
        return fmt::format("{} needs a value; to give one that begins with \"-\", write {}=VALUE",
                           option, option);
      }
    }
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

}  // namespace

ParseResult parse_command_line(int argc, char** argv) {
  Options options;
  CLI::App app(description(), "morv-upload");
  app.set_version_flag("--version", fmt::format("morv-upload {}", VERSION));
  app.add_option("csv", options.csv, "CSV file with the products to create")->required();
  app.add_option("--logfile", options.logfile, "Logs the uploaded items. Default=<csv file>.log");
  app.add_option("--server", options.server, "API server to connect to");
  app.add_option("--user", options.credentials.user, "Your registered email on the system.");
  app.add_option("--password", options.credentials.password,
                 "Password (ignored if <token> is used)");
  app.add_option("--token", options.credentials.token,
                 "Alternative to user/pass, you can use a UAT token to authenticate.");
  app.add_flag("--verbose", options.verbose, "Prints out more detailed usage-information.");

  if (auto message = value_that_looks_like_an_option(argc, argv)) {
    return {std::nullopt, usage_error(app, *message)};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    std::cout << "morv-upload " << VERSION << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105, 106, ...) never leak: every parse error is a usage error.
    return {std::nullopt, usage_error(app, e.what())};
  }

  try {
    (void)upload::form_server_url(options.server);
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, usage_error(app, e.what())};
  }
  for (auto [name, value] : {std::pair{"--token", &options.credentials.token},
                             std::pair{"--user", &options.credentials.user}}) {
    if (auto problem = control_character_problem(name, *value)) {
      return {std::nullopt, usage_error(app, *problem)};
    }
  }
  // Through any link: the default path as well as a given one.
  const std::string log = resume_log_path(options);
  if (same_file(log, options.csv)) {
    return {std::nullopt,
            usage_error(app, fmt::format("{} {} is the input file itself; choose another "
                                         "path for the resume log",
                                         options.logfile ? "--logfile" : "the resume log", log))};
  }
  return {std::move(options), 0};
}

}  // namespace morv::cli
