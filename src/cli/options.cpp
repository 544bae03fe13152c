#include "cli/options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/secret_file.h"
#include "base/text.h"
#include "cli/output_files.h"
#include "cli/settings.h"
#include "service/certificate_authorities.h"
#include "service/server_url.h"

namespace morv::cli {
namespace {

const char* const EXAMPLES = R"(
Examples:
  morv-upload products.csv --user you@example.com      asks for the password
  morv-upload products.csv --check                     lists every fault; asks and sends nothing
  MORV_TOKEN=T morv-upload products.csv --jobs 8       eight products in flight at once
  morv-upload products.csv --report report.csv --keep-going --failed-rows retry.csv
  morv-upload products.csv --if-log-exists continue --latin1 yes --strict </dev/null
  morv-upload export.csv --delimiter ';'               a ";" file whose header holds a ","

Environment: MORV_TOKEN (when neither --token nor --user is given), MORV_PASSWORD (in place of
--password), NO_COLOR, TERM=dumb. Exit status: 0 done, 1 refused or failed, 2 usage error,
3 with --strict a row was not created, 130/143 interrupted.
Company networks: https_proxy, http_proxy, all_proxy and no_proxy are read as curl reads them
(a loopback service is never proxied; --verbose names the proxy); SSL_CERT_FILE stands in for
--cacert.
)";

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
  static const char* const VALUE_OPTIONS[] = {
      "--logfile",       "--server",     "--user",     "--password", "--token",
      "--password-file", "--token-file", "--jobs",     "--report",   "--failed-rows",
      "--if-log-exists", "--latin1",     "--delimiter"};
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

// Reads the secret file of `option` into `value`; otherwise the usage error's message, which
// names the file and never holds what it read.
std::optional<std::string> read_secret(const char* option, const std::string& path,
                                       const char* what, std::optional<std::string>& value) {
  const base::SecretFile read = base::read_secret_file(path);
  const std::string name = path == "-" ? "- (standard input)" : path;
  switch (read.fault) {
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

std::optional<std::string> from_environment(const Environment& environment, const char* name) {
  const char* value = environment(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

int usage_error(const std::string& message) {
  std::cerr << "morv-upload: error: " << message << "\n"
            << "Usage: morv-upload [OPTIONS] csv (see --help)\n";
  return 2;
}

namespace {

// The option values that take a word, as CLI11 reads them into our types.
const std::map<std::string, upload::LogChoice> LOG_CHOICES = {
    {"continue", upload::LogChoice::continue_log},
    {"restart", upload::LogChoice::restart},
    {"stop", upload::LogChoice::stop}};
const std::map<std::string, bool> YES_NO = {{"yes", true}, {"no", false}};

}  // namespace

ParseResult parse_command_line(int argc, char** argv, const Environment& environment) {
  Options options;
  CLI::App app(description(), "morv-upload");
  app.footer(EXAMPLES);
  app.set_version_flag("--version", fmt::format("morv-upload {}", VERSION));
  app.add_option("csv", options.csv, "CSV file with the products to create");
  app.add_option("--logfile", options.logfile, "Logs the uploaded items. Default=<csv file>.log");
  app.add_option("--server", options.server, "API server to connect to");
  app.add_option("--user", options.credentials.user, "Your registered email on the system.");
  app.add_option("--password", options.credentials.password,
                 "Password (ignored if <token> is used)");
  app.add_option("--token", options.credentials.token,
                 "Alternative to user/pass, you can use a UAT token to authenticate.");
  std::optional<std::string> password_file, token_file;
  app.add_option("--password-file", password_file,
                 "Reads the password from FILE, which holds it alone on one line ('-': a line of "
                 "standard input); unlike --password it never shows in the process list");
  app.add_option("--token-file", token_file,
                 "Reads the token from FILE, which holds it alone on one line ('-': a line of "
                 "standard input); unlike --token it never shows in the process list");
  app.add_flag("--verbose", options.verbose, "Prints out more detailed usage-information.");
  app.add_option("--jobs", options.upload.jobs, "Products in flight at once, 1 to 64 (default 1)")
      ->check(CLI::Range(1, 64));
  app.add_flag("--check", options.check,
               "Checks the whole file, lists every fault and stops: no credentials asked, nothing "
               "sent");
  app.add_option("--report", options.upload.report,
                 "Writes one line per row telling what became of it (CSV when FILE ends in .csv, "
                 "else JSON Lines)");
  app.add_flag("--keep-going", options.upload.keep_going,
               "A product the service refuses with a 4xx status is counted as failed and the run "
               "goes on");
  app.add_option("--failed-rows", options.upload.failed_rows,
                 "Writes every row that was not created to FILE, under the original header");
  std::string if_log_exists, latin1, delimiter;
  app.add_option("--if-log-exists", if_log_exists,
                 "Answers the resume-log question: continue (r), restart (d) or stop (x)")
      ->check(CLI::IsMember({"continue", "restart", "stop"}));
  app.add_option("--latin1", latin1,
                 "Answers the question whether to read a file that is not UTF-8 as ISO-8859-1")
      ->check(CLI::IsMember({"yes", "no"}));
  app.add_flag("--strict", options.strict,
               "Ends with status 3 when the run completed but a row of this run was not created");
  app.add_option("--delimiter", delimiter,
                 "Field delimiter to use instead of the one found from the header line")
      ->check(CLI::IsMember({",", ";"}));
  std::string existing, missing, blank;
  app.add_option("--existing", existing,
                 "What a row whose SKU the service has does: skip it (default), or update the "
                 "product with the row's values that differ")
      ->check(CLI::IsMember({"skip", "update"}));
  app.add_option("--missing", missing,
                 "With --existing update, what a row whose SKU the service lacks does: create it "
                 "(default), or skip it as not found; with skip only the sku column is needed")
      ->check(CLI::IsMember({"create", "skip"}));
  app.add_option("--blank", blank,
                 "With --existing update, what a blank cell does: keep the product's value "
                 "(default), or clear it")
      ->check(CLI::IsMember({"keep", "clear"}));
  app.add_option("--journal", options.upload.journal,
                 "With --existing update, where every change is recorded for --undo (default: "
                 "the resume log's path with .journal added)");
  app.add_flag("--plan", options.upload.plan,
               "Looks every product up and prints what a run would create or change, member by "
               "member, and the counts; writes nothing");
  app.add_option("--undo", options.undo,
                 "Puts back every product the runs recorded in JOURNAL changed, and deletes the "
                 "ones they created (no CSV file then); asks first unless --yes");
  app.add_flag("--yes", options.yes, "With --undo, goes on without asking");
  app.add_option("--cacert", options.ca_file,
                 "Trusts the certificate authorities in FILE (PEM) besides the system's, for "
                 "the service and an https:// proxy (default: $SSL_CERT_FILE)");

  if (auto message = value_that_looks_like_an_option(argc, argv)) {
    return {std::nullopt, usage_error(*message)};
  }
  try {
    app.parse(argc, argv);
    hide_secret_values(argc, argv);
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
  if (options.undo) {
    if (!options.csv.empty()) {
      return {std::nullopt,
              usage_error("--undo takes no CSV file: the journal names what to undo")};
    }
    for (auto [name, given] :
         {std::pair{"--existing", !existing.empty()}, std::pair{"--missing", !missing.empty()},
          std::pair{"--blank", !blank.empty()},
          std::pair{"--journal", options.upload.journal.has_value()},
          std::pair{"--check", options.check},
          std::pair{"--failed-rows", options.upload.failed_rows.has_value()},
          std::pair{"--logfile", options.logfile.has_value()}}) {
      if (given)
        return {std::nullopt, usage_error(fmt::format("{} cannot be used with --undo", name))};
    }
  } else {
    if (options.csv.empty()) return {std::nullopt, usage_error("csv is required")};
    if (options.yes)
      return {std::nullopt, usage_error("--yes only answers the question of --undo")};
  }
  if (existing == "update") options.upload.existing = upload::ExistingRows::update;
  if (options.upload.existing != upload::ExistingRows::update) {
    for (auto [name, given] :
         {std::pair{"--missing", !missing.empty()}, std::pair{"--blank", !blank.empty()},
          std::pair{"--journal", options.upload.journal.has_value()}}) {
      if (given) {
        return {std::nullopt, usage_error(fmt::format("{} needs --existing update", name))};
      }
    }
  }
  if (missing == "skip") options.upload.missing = upload::MissingRows::skip;
  if (blank == "clear") options.upload.blank = upload::BlankCells::clear;
  if (options.upload.plan && options.check) {
    return {std::nullopt, usage_error("--plan and --check cannot be used together")};
  }
  if (!if_log_exists.empty()) options.upload.if_log_exists = LOG_CHOICES.at(if_log_exists);
  if (!latin1.empty()) options.latin1 = YES_NO.at(latin1);
  if (!delimiter.empty()) options.delimiter = delimiter[0];

  service::Credentials& given = options.credentials;
  if (given.token && token_file) {
    return {std::nullopt, usage_error("--token and --token-file cannot be given together")};
  }
  if (given.password && password_file) {
    return {std::nullopt, usage_error("--password and --password-file cannot be given together")};
  }
  if (token_file && password_file && *token_file == "-" && *password_file == "-") {
    return {std::nullopt,
            usage_error("--token-file and --password-file cannot both read standard input")};
  }
  if (token_file) {
    if (auto problem = read_secret("--token-file", *token_file, "token", given.token)) {
      return {std::nullopt, usage_error(*problem)};
    }
    options.token_source = Source::file;
  }
  if (password_file) {
    if (auto problem = read_secret("--password-file", *password_file, "password", given.password)) {
      return {std::nullopt, usage_error(*problem)};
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

  try {
    (void)service::form_server_url(options.server);
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, usage_error(e.what())};
  }
  const char* token_name = options.token_source == Source::environment ? "MORV_TOKEN"
                           : options.token_source == Source::file      ? "--token-file"
                                                                       : "--token";
  for (auto [name, value] :
       {std::pair{token_name, &given.token}, std::pair{"--user", &given.user}}) {
    if (auto problem = control_character_problem(name, *value)) {
      return {std::nullopt, usage_error(*problem)};
    }
  }
  // Undo's resume log is the one its journal names.
  if (options.undo) return {std::move(options), 0};
  // Through any link: the default path as well as a given one.
  const std::string log = resume_log_path(options);
  if (same_file(log, options.csv)) {
    return {std::nullopt,
            usage_error(fmt::format("{} {} is the input file itself; choose another "
                                    "path for the resume log",
                                    options.logfile ? "--logfile" : "the resume log", log))};
  }
  // No output may be written over the input or over a file (or temporary) of another.
  std::vector<OutputFile> outputs = {
      {options.logfile ? "--logfile" : "the resume log", log, true, true}};
  if (options.upload.report) outputs.push_back({"--report", *options.upload.report});
  if (options.upload.failed_rows) {
    outputs.push_back({"--failed-rows", *options.upload.failed_rows, true});
  }
  if (auto clash = output_clash(options.csv, outputs)) {
    return {std::nullopt, usage_error(*clash)};
  }
  // Read now, so a wrong path is told before anything is asked.
  if (!options.ca_file && (options.ca_file = from_environment(environment, "SSL_CERT_FILE"))) {
    options.ca_file_source = Source::environment;
  }
  if (options.ca_file) {
    const auto read = service::read_certificate_authorities(*options.ca_file);
    if (!read.problem.empty()) {
      const char* name =
          options.ca_file_source == Source::environment ? "SSL_CERT_FILE" : "--cacert";
      return {std::nullopt, usage_error(fmt::format("cannot use {} {}: {}", name, *options.ca_file,
                                                    read.problem))};
    }
  }
  return {std::move(options), 0};
}

}  // namespace morv::cli
