#include "cli/options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

#include "upload/morv_server.h"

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

}  // namespace

int usage_error(const std::string& message) {
  std::cerr << "morv-upload: error: " << message << "\n"
            << "Usage: morv-upload [OPTIONS] csv (see --help)\n";
  return 2;
}

ParseResult parse_command_line(int argc, char** argv) {
  Options options;
  CLI::App app(description(), "morv-upload");
  app.set_version_flag("--version", fmt::format("morv-upload {}", VERSION));
  app.add_option("csv", options.csv, "CSV file with the products to create")->required();
  app.add_option("--logfile", options.logfile, "Logs the uploaded items. Default=<csv file>.log");
  app.add_option("--server", options.server, "API server to connect to");
  app.add_option("--user", options.credentials.user, "Your registered email on the system.");
  app.add_option("--password", options.credentials.password, "Password (ignored if <token> is used)");
  app.add_option("--token", options.credentials.token,
                 "Alternative to user/pass, you can use a UAT token to authenticate.");
  app.add_flag("--verbose", options.verbose, "Prints out more detailed usage-information.");

  if (auto message = value_that_looks_like_an_option(argc, argv)) {
    return {std::nullopt, usage_error(*message)};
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
    return {std::nullopt, usage_error(e.what())};
  }

  try {
    (void)upload::form_server_url(options.server);
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, usage_error(fmt::format("--server {}: {}", options.server, e.what()))};
  }
  if (options.logfile && same_file(*options.logfile, options.csv)) {
    return {std::nullopt,
            usage_error(fmt::format("--logfile {} is the input file itself; choose another "
                                    "path for the resume log",
                                    *options.logfile))};
  }
  return {std::move(options), 0};
}

}  // namespace morv::cli
