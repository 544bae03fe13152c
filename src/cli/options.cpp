#include "cli/options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/secret_file.h"
#include "base/text.h"
#include "base/version.h"
#include "cli/export_options.h"
#include "cli/help_format.h"
#include "cli/output_files.h"
#include "cli/profile.h"
#include "cli/settings.h"
#include "cli/suggestion.h"
#include "records/journal.h"
#include "service/certificate_authorities.h"
#include "service/server_url.h"
#include "upload/report.h"

namespace morv::cli {
namespace {

// Laid out by hand, every line within 80 columns.
const char* const EXAMPLES = R"(
Examples:
  morv-upload products.csv --user you@example.com
      asks for the password
  morv-upload products.csv --check
      lists every fault; asks and sends nothing
  MORV_TOKEN=T morv-upload products.csv -j 8
      eight products in flight at once
  morv-upload products.csv --keep-going --report r.csv --failed-rows retry.csv
  morv-upload products.csv --if-log-exists continue --latin1 yes --strict
      answers every question in advance; status 3 when a row was not created
  morv-upload export.csv --delimiter ';'
      a ";" file whose header holds a ","
  morv-upload export.csv --column Artikelnummer=sku --column Bezeichnung=name
  morv-upload products.csv --profile shop --report - --quiet | jq .outcome
  morv-upload --export catalogue.csv --profile shop
      every product in a file to edit and load back, or to keep

Profiles: [profiles.NAME] tables in $XDG_CONFIG_HOME/morv-upload/config.toml
(default ~/.config/morv-upload/config.toml); see man morv-upload.
Environment: MORV_TOKEN (when neither --token nor --user is given),
MORV_PASSWORD (in place of --password), NO_COLOR, TERM=dumb.
Company networks: https_proxy, http_proxy, all_proxy and no_proxy are read as
curl reads them (a loopback service is never proxied; --verbose names the
proxy); SSL_CERT_FILE stands in for --cacert.
Exit status: 0 done, 1 refused or failed, 2 usage error, 3 with --strict a row
was not created, 130/143 interrupted.
)";

std::string description() {
  return fmt::format(
      "Morv product uploader {}\n"
      "Creates products from a CSV file on the Morv product service's server.\n"
      "(default server: {})\n"
      "Developer documentation and support: https://developer.morv.example/\n",
      base::version(), DEFAULT_SERVER);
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
      "--logfile",       "--server",     "--user",      "--password", "--token",
      "--password-file", "--token-file", "--jobs",      "--report",   "--failed-rows",
      "--if-log-exists", "--latin1",     "--delimiter", "-j",         "--profile",
      "--column",        "--existing",   "--missing",   "--blank",    "--journal",
      "--undo",          "--cacert",     "--run",       "--export"};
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

// "FROM=TO", split at its last "=" (a column name from a spreadsheet may hold one; the names
// this tool reads never do); nullopt when either side is empty.
std::optional<csv_input::ColumnRename> column_rename(const std::string& text) {
  const auto at = text.rfind('=');
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
  return csv_input::ColumnRename{text.substr(0, at), text.substr(at + 1)};
}

// CLI11 says "--jobs: 1 required UINT:INT in [1 - 64] missing" of an option left without its
// value: said again without the parser's type names. Any other message stays.
std::string missing_value(const CLI::App& app, const std::string& message) {
  const auto colon = message.find(": 1 required ");
  if (colon == std::string::npos || message.compare(message.size() - 8, 8, " missing") != 0) {
    return message;
  }
  const std::string name = message.substr(0, colon);
  const CLI::Option* option = app.get_option_no_throw(name);
  if (option == nullptr) return message;
  return fmt::format("{} needs a value: {} {}", name, name, value_name(*option));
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

// The option values that take a word, as CLI11 reads them into our types.
const std::map<std::string, records::LogChoice> LOG_CHOICES = {
    {"continue", records::LogChoice::continue_log},
    {"restart", records::LogChoice::restart},
    {"stop", records::LogChoice::stop}};
const std::map<std::string, bool> YES_NO = {{"yes", true}, {"no", false}};

}  // namespace

ParseResult parse_command_line(int argc, char** argv, const Environment& environment) {
  Options options;
  CLI::App app(description(), "morv-upload");
  app.formatter(std::make_shared<HelpFormatter>());
  app.footer(EXAMPLES);
  app.set_help_flag("-h,--help", "Prints this help and exits");
  app.set_version_flag("--version", fmt::format("morv-upload {}", base::version()),
                       "Prints the version and exits");
  app.add_option("csv", options.csv, "CSV file with the products to create");
  app.add_option("--logfile", options.logfile, "Logs the uploaded items. Default=<csv file>.log")
      ->option_text("FILE");
  app.add_option("--server", options.server, "API server to connect to")->option_text("HOST|URL");
  app.add_option("--user", options.credentials.user, "Your registered email on the system.")
      ->option_text("EMAIL");
  app.add_option("--password", options.credentials.password,
                 "Password (ignored if <token> is used)")
      ->option_text("PASSWORD");
  app.add_option("--token", options.credentials.token,
                 "Alternative to user/pass, you can use a UAT token to authenticate.")
      ->option_text("TOKEN");
  std::optional<std::string> password_file, token_file;
  app.add_option("--password-file", password_file,
                 "Reads the password from FILE, which holds it alone on one line ('-': a line of "
                 "standard input); unlike --password it never shows in the process list")
      ->option_text("FILE");
  app.add_option("--token-file", token_file,
                 "Reads the token from FILE, which holds it alone on one line ('-': a line of "
                 "standard input); unlike --token it never shows in the process list")
      ->option_text("FILE");
  CLI::Option* verbose = app.add_flag("--verbose", options.verbose,
                                      "Prints a time-stamped trace of what the run does");
  app.add_option("-j,--jobs", options.upload.jobs,
                 fmt::format("Products in flight at once, 1 to {} (default 1)", upload::MAX_JOBS))
      ->check(CLI::Range(1, upload::MAX_JOBS))
      ->option_text("N");
  app.add_flag("--check", options.check,
               "Checks the whole file, lists every fault and stops: no credentials asked, nothing "
               "sent");
  app.add_option("--report", options.upload.report,
                 "Writes one line per row telling what became of it (CSV when FILE ends in .csv, "
                 "else JSON Lines); '-': JSON Lines on standard output, everything else then on "
                 "standard error")
      ->option_text("FILE");
  app.add_flag("--keep-going", options.upload.keep_going,
               "A product the service refuses with a 4xx status is counted as failed and the run "
               "goes on");
  app.add_option("--failed-rows", options.upload.failed_rows,
                 "Writes every row that was not created to FILE, under the original header")
      ->option_text("FILE");
  std::string if_log_exists, latin1, delimiter;
  app.add_option("--if-log-exists", if_log_exists,
                 "Answers the resume-log question: continue (r), restart (d) or stop (x)")
      ->check(CLI::IsMember({"continue", "restart", "stop"}))
      ->option_text("continue|restart|stop");
  app.add_option("--latin1", latin1,
                 "Answers the question whether to read a file that is not UTF-8 as ISO-8859-1; "
                 "yes reads the whole file so when any line is not UTF-8")
      ->check(CLI::IsMember({"yes", "no"}))
      ->option_text("yes|no");
  app.add_flag("--strict", options.strict,
               "Ends with status 3 when the run completed but a row of this run was not created");
  app.add_option("--delimiter", delimiter,
                 "Field delimiter to use instead of the one found from the header line")
      ->check(CLI::IsMember({",", ";"}))
      ->option_text(",|;");
  app.add_option("--profile", options.profile,
                 "Takes the settings of profile NAME from the configuration file (see below); "
                 "options given here win")
      ->option_text("NAME");
  std::vector<std::string> columns;
  app.add_option("--column", columns,
                 "Reads the input's column FROM as TO (exact names; repeatable), e.g. --column "
                 "Artikelnummer=sku")
      ->option_text("FROM=TO")
      ->take_all()
      ->expected(1);
  app.add_flag("-q,--quiet", options.quiet,
               "Shows no settings, progress or notes about single rows; errors and the closing "
               "summary stay")
      ->excludes(verbose);
  std::string existing, missing, blank;
  app.add_option("--existing", existing,
                 "What a row whose SKU the service has does: skip it (default), or update the "
                 "product with the row's values that differ")
      ->check(CLI::IsMember({"skip", "update"}))
      ->option_text("skip|update");
  app.add_option("--missing", missing,
                 "With --existing update, what a row whose SKU the service lacks does: create it "
                 "(default), or skip it as not found; with skip only the sku column is needed")
      ->check(CLI::IsMember({"create", "skip"}))
      ->option_text("create|skip");
  app.add_option("--blank", blank,
                 "With --existing update, what a blank cell does: keep the product's value "
                 "(default), or clear it")
      ->check(CLI::IsMember({"keep", "clear"}))
      ->option_text("keep|clear");
  app.add_option("--journal", options.upload.journal,
                 "With --existing update, where every change is recorded for --undo (default: "
                 "the resume log's path with .journal added)")
      ->option_text("FILE");
  app.add_flag("--plan", options.upload.plan,
               "Looks every product up and prints what a run would create or change, member by "
               "member, and the counts; writes nothing");
  app.add_option("--undo", options.undo,
                 "Puts back every product the runs recorded in JOURNAL changed, and deletes the "
                 "ones they created (no CSV file then); asks first unless --yes")
      ->option_text("JOURNAL");
  app.add_flag("--yes", options.yes, "With --undo, goes on without asking");
  app.add_option("--run", options.undo_run,
                 "With --undo, undoes the run RUN of the journal (see --list) instead of the "
                 "latest not yet undone")
      ->option_text("RUN");
  app.add_flag("--all", options.undo_all,
               "With --undo, undoes every run of the journal not yet undone, latest first");
  app.add_flag("--list", options.undo_list,
               "With --undo, lists the journal's runs (id, time, service, products, whether "
               "undone) and changes nothing");
  app.add_option("--cacert", options.ca_file,
                 "Trusts the certificate authorities in FILE (PEM) besides the system's, for "
                 "the service and an https:// proxy (default: $SSL_CERT_FILE)")
      ->option_text("FILE");
  add_export_options(app, options);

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
    std::cout << "morv-upload " << base::version() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ArgumentMismatch& e) {
    return {std::nullopt, usage_error(missing_value(app, e.what()))};
  } catch (const CLI::ExtrasError& e) {
    if (auto unknown = unknown_option(app, argc, argv)) {
      return {std::nullopt, usage_error(*unknown)};
    }
    return {std::nullopt, usage_error(e.what())};
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105, 106, ...) never leak: every parse error is a usage error.
    return {std::nullopt, usage_error(e.what())};
  }
  if (auto problem = export_problem(app, options)) return {std::nullopt, usage_error(*problem)};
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
    if (options.undo_run && options.undo_all) {
      return {std::nullopt, usage_error("--run and --all cannot be used together")};
    }
    if (options.upload.plan && options.undo_all) {
      // Each run's undo is judged on what the later runs' undo left: a plan shows one at a time.
      return {std::nullopt,
              usage_error("--plan shows the undo of one run at a time; leave out --all, or name "
                          "the run with --run")};
    }
  } else if (!options.export_file) {
    if (options.csv.empty()) return {std::nullopt, usage_error("csv is required")};
    if (options.yes)
      return {std::nullopt, usage_error("--yes only answers the question of --undo")};
    for (auto [name, given] :
         {std::pair{"--run", options.undo_run.has_value()}, std::pair{"--all", options.undo_all},
          std::pair{"--list", options.undo_list}}) {
      if (given) return {std::nullopt, usage_error(fmt::format("{} needs --undo", name))};
    }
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
  std::optional<Profile> profile;
  bool server_from_profile = false;
  if (options.profile) {
    try {
      profile = load_profile(config_file_path(environment), *options.profile, environment);
    } catch (const ProfileError& error) {
      return {std::nullopt, usage_error(error.what())};
    }
    options.profile_file = profile->file;
    server_from_profile = app.count("--server") == 0 && profile->server;
    if (server_from_profile) options.server = *profile->server;
    if (app.count("--jobs") == 0 && profile->jobs) options.upload.jobs = *profile->jobs;
    if (!options.logfile) options.log_folder = profile->log_folder;
    options.columns = profile->columns;
  }
  options.server_given = app.count("--server") != 0 || server_from_profile;
  for (const std::string& column : columns) {
    auto rename = column_rename(column);
    if (!rename) {
      return {std::nullopt,
              usage_error(fmt::format("--column {}: write it as FROM=TO, both names not empty",
                                      base::printable(column)))};
    }
    // The command line's rename of a column replaces the profile's.
    auto& all = options.columns;
    all.erase(std::remove_if(all.begin(), all.end(),
                             [&](const auto& other) { return other.from == rename->from; }),
              all.end());
    all.push_back(std::move(*rename));
  }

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
  if (profile) {
    if (auto problem = take_profile_credentials(*profile, app.count("--user") != 0, options)) {
      return {std::nullopt, usage_error(*problem)};
    }
  }

  try {
    (void)service::form_server_url(options.server);
  } catch (const std::invalid_argument& e) {
    std::string message = e.what();
    const std::string_view option = "--server: ";
    if (server_from_profile && message.rfind(option, 0) == 0) {
      message.replace(0, option.size(),
                      fmt::format("the server of profile \"{}\" in {}: ",
                                  base::printable(profile->name), profile->file));
    }
    return {std::nullopt, usage_error(message)};
  }
  const char* token_name = options.token_source == Source::environment ? "MORV_TOKEN"
                           : options.token_source == Source::file      ? "--token-file"
                           : options.token_source == Source::profile   ? "the profile's token-file"
                                                                       : "--token";
  for (auto [name, value] :
       {std::pair{token_name, &given.token}, std::pair{"--user", &given.user}}) {
    if (auto problem = control_character_problem(name, *value)) {
      return {std::nullopt, usage_error(*problem)};
    }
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
  // Undo's resume log is the one its journal names; an export keeps none.
  if (options.undo || options.export_file) return {std::move(options), 0};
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
  // "-" is standard output for the report, no file.
  if (options.upload.report && *options.upload.report != upload::Report::STDOUT_PATH) {
    outputs.push_back({"--report", *options.upload.report});
  }
  if (options.upload.failed_rows) {
    outputs.push_back({"--failed-rows", *options.upload.failed_rows, true});
  }
  // An update run appends to its journal: no other output may be it.
  if (options.upload.existing == upload::ExistingRows::update && !options.upload.plan) {
    outputs.push_back(options.upload.journal
                          ? OutputFile{"--journal", *options.upload.journal}
                          : OutputFile{"the journal", records::default_journal_path(log)});
  }
  if (auto clash = output_clash(options.csv, outputs)) {
    return {std::nullopt, usage_error(*clash)};
  }
  return {std::move(options), 0};
}

}  // namespace morv::cli
