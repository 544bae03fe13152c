/*
 * Turns the program's arguments into an Options value or an exit status. parse_command_line
 * registers the options with CLI11, parses, then checks the result in stages: which mode runs
 * (apply, undo, export or a run over a CSV file), which options fit together, then the profile,
 * the credentials, the server address, the certificates and the paths to be written. The order
 * matters, because later stages read what earlier ones stored in the same Options, and the first
 * problem found ends the call. Such a problem goes through usage_error, which prints it and gives
 * the status to return.
 */
#include "cli/options.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "base/version.h"
#include "cli/argument_words.h"
#include "cli/config_file.h"
#include "cli/credential_options.h"
#include "cli/export_options.h"
#include "cli/help_format.h"
#include "cli/help_text.h"
#include "cli/input_options.h"
#include "cli/output_files.h"
#include "cli/profile.h"
#include "cli/settings.h"
#include "cli/suggestion.h"
#include "records/journal.h"
#include "service/certificate_authorities.h"
#include "service/server_url.h"
#include "upload/apply_run.h"
#include "upload/report.h"

namespace morv::cli {
namespace {

// Two paths name the same file when they reach the same inode (links included).
bool same_file(const std::string& a, const std::string& b) {
  // stat() follows links, so a link and its target compare equal. Inode numbers are unique only
  // within one device, hence both fields are compared. A path that cannot be reached makes the
  // answer false: a resume log that does not exist yet is therefore not taken for the input.
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Prints at once and returns the status, so a caller can fail in one statement by placing the call
// in its ParseResult. It must run once per failure, and only when the failure is final. Writing to
// standard error keeps standard output free for a report sent there with '-'.
int usage_error(const std::string& message) {
  std::cerr << "morv-upload: error: " << message << "\n"
            << "Usage: morv-upload [OPTIONS] csv (see --help)\n";
  return 2;
}

namespace {

// CLI11 says "--jobs: 1 required UINT:INT in [1 - 64] missing" of an option left without its
// value: said again without the parser's type names. Any other message stays.
std::string missing_value(const CLI::App& app, const std::string& message) {
  // In the example above the text is found at position 6, so the name cut out below is "--jobs".
  const auto colon = message.find(": 1 required ");
  // The subtraction cannot wrap below zero: it is reached only when the search succeeded, and the
  // text searched for is itself longer than the 8 characters of " missing". Both parts must be
  // there, or the message is passed on unchanged.
  if (colon == std::string::npos || message.compare(message.size() - 8, 8, " missing") != 0) {
    return message;
  }
  const std::string name = message.substr(0, colon);
  // The lookup that does not throw is used because this already runs while a parse error is being
  // handled; a name the parser does not know gives nullptr and leaves the message as it was.
  const CLI::Option* option = app.get_option_no_throw(name);
  if (option == nullptr) return message;
  return fmt::format("{} needs a value: {} {}", name, name, value_name(*option));
}

// The option values that take a word, as CLI11 reads them into our types.
const std::map<std::string, records::LogChoice> LOG_CHOICES = {
    {"continue", records::LogChoice::continue_log},
    {"restart", records::LogChoice::restart},
    {"stop", records::LogChoice::stop}};

}  // namespace

// Each way out gives either options to run with or nullopt and a status: 0 after help or version,
// 2 after a usage error. Callers must test the options first, since status 0 goes with both a run
// and a printed help text.
ParseResult parse_command_line(int argc, char** argv, const Environment& environment) {
  // CLI11 keeps references to the variables bound below and fills them during parse(). These
  // options and the local strings must therefore stay alive and in place until parsing is over;
  // moving the options out is left to the final returns.
  Options options;
  CLI::App app(help_description(), "morv-upload");
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Prints this help and exits");
  app.set_version_flag("--version", fmt::format("morv-upload {}", base::version()),
                       "Prints the version and exits");
  // Not marked as required for CLI11, because --undo, --apply and --export run without a CSV file.
  // Its absence is tested by hand once the mode is known.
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
  // Only the file names land here. The secrets are read later by complete_credentials, which gets
  // both names together with the environment and the profile.
  std::optional<std::string> password_file, token_file;
  app.add_option("--password-file", password_file,
                 "Reads the password from FILE, which holds it alone on one line ('-': a line of "
                 "standard input); unlike --password it never shows in the process list")
      ->option_text("FILE");
  app.add_option("--token-file", token_file,
                 "Reads the token from FILE, which holds it alone on one line ('-': a line of "
                 "standard input); unlike --token it never shows in the process list")
      ->option_text("FILE");
  // The pointer is kept so that --quiet can exclude this flag further down; --verbose has to be
  // registered before it. Giving both makes parse() throw, which ends as a usage error.
  CLI::Option* verbose =
      app.add_flag("--verbose", options.verbose, "Prints out more detailed usage-information.");
  // The range is checked inside parse(), so "--jobs 0" ends there as a parse error and never
  // reaches the code after it.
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
  // Holds the typed word until it is looked up in LOG_CHOICES. The words allowed by the check
  // below must match the keys of that map: a word added here alone would make the lookup throw.
  std::string if_log_exists;
  app.add_option("--if-log-exists", if_log_exists,
                 "Answers the resume-log question: continue (r), restart (d) or stop (x)")
      ->check(CLI::IsMember({"continue", "restart", "stop"}))
      ->option_text("continue|restart|stop");
  app.add_flag("--strict", options.strict,
               "Ends with status 3 when the run completed but a row of this run was not created");
  // Collects the raw words of the input options. They are turned into settings only after the
  // profile has been loaded, by take_input_options.
  InputOptionWords input;
  add_input_options(app, input);
  app.add_option("--profile", options.profile,
                 "Takes the settings of profile NAME from the configuration file (see below); "
                 "options given here win")
      ->option_text("NAME");
  app.add_flag("-q,--quiet", options.quiet,
               "Shows no settings, progress or notes about single rows; errors and the closing "
               "summary stay")
      ->excludes(verbose);
  // Kept as words, not stored as enum values straight away, so that an empty string can mean "not
  // given". The mode checks need that difference: "--apply PLAN --existing skip" is refused
  // although skip is the default, which the enum alone could not show.
  std::string existing, missing, blank, lookup, absent;
  std::optional<std::size_t> max_absent;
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
  app.add_option("--lookup", lookup,
                 "How an update run, a plan or an undo reads what the service holds: one lookup "
                 "a row, the catalogue's listing a page at a time, or auto (default): the "
                 "listing when it takes fewer round trips")
      ->check(CLI::IsMember({"each", "listing", "auto"}))
      ->option_text("each|listing|auto");
  app.add_option("--absent", absent,
                 "What the products on the service whose SKU the file does not hold come to: "
                 "nothing (keep, the default), named in the plan, the summary and the report "
                 "(report), or deleted after the file's rows (delete, with --existing update)")
      ->check(CLI::IsMember({"keep", "report", "delete"}))
      ->option_text("keep|report|delete");
  app.add_option("--max-absent", max_absent,
                 "With --absent delete, the most products a run deletes (default 10); a run "
                 "that would delete more stops before it writes anything")
      ->option_text("N");
  app.add_option("--journal", options.upload.journal,
                 "With --existing update, where every change is recorded for --undo (default: "
                 "the resume log's path with .journal added)")
      ->option_text("FILE");
  app.add_option("--save-plan", options.upload.save_plan,
                 "With --plan, saves the plan's writes in PLAN, to be reviewed and made exactly "
                 "by --apply PLAN")
      ->option_text("PLAN");
  app.add_flag("--plan", options.upload.plan,
               "Looks every product up and prints what a run would create or change, member by "
               "member, and the counts; writes nothing");
  app.add_option("--undo", options.undo,
                 "Puts back every product the runs recorded in JOURNAL changed, and deletes the "
                 "ones they created (no CSV file then); asks first unless --yes")
      ->option_text("JOURNAL");
  app.add_option("--apply", options.apply,
                 "Makes exactly the writes of PLAN (saved by --plan --save-plan), each only "
                 "while its product holds what the plan saw (no CSV file then); asks first "
                 "unless --yes")
      ->option_text("PLAN");
  app.add_flag("--yes", options.yes, "With --undo or --apply, goes on without asking");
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

  // Runs after the registrations, because it needs to know the options, and before parse(), so
  // that its message comes ahead of CLI11's own.
  if (auto message = value_that_looks_like_an_option(app, argc, argv)) {
    return {std::nullopt, usage_error(*message)};
  }
  try {
    // The catch clauses below go from special to general: the help, version, mismatch and extras
    // exceptions all derive from CLI::ParseError, so that clause must stay last or it would turn
    // --help into a usage error.
    app.parse(argc, argv);
    // Comes after parse() because by then the values have been copied into the options;
    // overwriting argv earlier would destroy them before they were read.
    hide_secret_values(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Laid out for the terminal it is read in.
    const std::size_t width = help_width(base::Console::standard().width());
    // Replaces the formatter set at the start. Formatter and footer must both be in place, with
    // the same width, before app.help() builds the text.
    app.formatter(std::make_shared<HelpFormatter>(width));
    app.footer(help_footer(width));
    std::cout << app.help();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    std::cout << "morv-upload " << base::version() << "\n";
    return {std::nullopt, 0};
  } catch (const CLI::ArgumentMismatch& e) {
    return {std::nullopt, usage_error(missing_value(app, e.what()))};
  } catch (const CLI::ExtrasError& e) {
    // CLI11 also raises this error for a surplus plain argument, such as a second CSV file. When
    // unknown_option has nothing to say, CLI11's own text is used.
    if (auto unknown = unknown_option(app, argc, argv)) {
      return {std::nullopt, usage_error(*unknown)};
    }
    return {std::nullopt, usage_error(e.what())};
  } catch (const CLI::ParseError& e) {
    // CLI11's own codes (105, 106, ...) never leak: every parse error is a usage error.
    return {std::nullopt, usage_error(e.what())};
  }
  // Runs before the mode is chosen, so the last branch below can simply leave an export out: it
  // needs no CSV file.
  if (auto problem = export_problem(app, options)) return {std::nullopt, usage_error(*problem)};
  if (options.apply) {
    if (!options.csv.empty()) {
      return {std::nullopt, usage_error("--apply takes no CSV file: the plan names what to write")};
    }
    // Each literal decays to const char* when the pair's types are deduced, so the pairs share one
    // type and can stand in one list; has_value() is needed to keep the second member a bool. The
    // first given option in list order is the one reported. --undo belongs in this list because
    // the --apply branch is tested first. --journal is left out, since an apply may name its own
    // journal.
    for (auto [name, given] :
         {std::pair{"--existing", !existing.empty()}, std::pair{"--missing", !missing.empty()},
          std::pair{"--blank", !blank.empty()}, std::pair{"--check", options.check},
          std::pair{"--plan", options.upload.plan}, std::pair{"--undo", options.undo.has_value()},
          std::pair{"--failed-rows", options.upload.failed_rows.has_value()},
          std::pair{"--logfile", options.logfile.has_value()}}) {
      if (given) {
        return {std::nullopt, usage_error(fmt::format("{} cannot be used with --apply", name))};
      }
    }
  } else if (options.undo) {
    if (!options.csv.empty()) {
      return {std::nullopt,
              usage_error("--undo takes no CSV file: the journal names what to undo")};
    }
    // --plan and --lookup are not refused here: an undo can be shown without being made, and it
    // also reads what the service holds.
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
    // Compares the typed word because options.upload.absent is set only further down.
    if (options.yes && absent != "delete") {
      return {std::nullopt,
              usage_error("--yes only answers the question of --undo, --apply or --absent delete")};
    }
    // These options would otherwise be accepted and have no effect, as nothing in a run over a CSV
    // file chooses among a journal's runs.
    for (auto [name, given] :
         {std::pair{"--run", options.undo_run.has_value()}, std::pair{"--all", options.undo_all},
          std::pair{"--list", options.undo_list}}) {
      if (given) return {std::nullopt, usage_error(fmt::format("{} needs --undo", name))};
    }
  }
  // Must come before the checks that follow, which read the enum. The word "skip" changes nothing
  // and leaves the setting at its default.
  if (existing == "update") options.upload.existing = upload::ExistingRows::update;
  // An undo has already refused these three options, so it passes through here without an error.
  // An apply has refused the first two and may keep --journal, hence the extra condition on that
  // entry.
  if (options.upload.existing != upload::ExistingRows::update) {
    for (auto [name, given] :
         {std::pair{"--missing", !missing.empty()}, std::pair{"--blank", !blank.empty()},
          std::pair{"--journal", options.upload.journal.has_value() && !options.apply}}) {
      if (given) {
        return {std::nullopt, usage_error(fmt::format("{} needs --existing update", name))};
      }
    }
  }
  if (missing == "skip") options.upload.missing = upload::MissingRows::skip;
  if (!lookup.empty() && !options.undo && !options.apply && !options.upload.plan &&
      options.upload.existing != upload::ExistingRows::update) {
    return {std::nullopt, usage_error("--lookup needs --existing update, --plan or --undo")};
  }
  if (!absent.empty() && (options.undo || options.apply || options.check)) {
    return {std::nullopt, usage_error("--absent needs a run against the file's service")};
  }
  // Only "delete" needs an updating run; "report" and "keep" are accepted with the default
  // handling of existing rows.
  if (absent == "delete" && options.upload.existing != upload::ExistingRows::update) {
    return {std::nullopt, usage_error("--absent delete needs --existing update")};
  }
  // Tests whether a number was given, not its value, so "--max-absent 0" counts as given: refused
  // without --absent delete, and stored as a limit of 0 with it.
  if (max_absent && absent != "delete") {
    return {std::nullopt, usage_error("--max-absent needs --absent delete")};
  }
  if (absent == "report") options.upload.absent = upload::Absent::report;
  if (absent == "delete") options.upload.absent = upload::Absent::remove;
  if (max_absent) options.upload.max_absent = *max_absent;
  // "auto" has no line of its own: like an option not given, it leaves the setting's default.
  if (lookup == "each") options.upload.lookup = upload::Lookup::each;
  if (lookup == "listing") options.upload.lookup = upload::Lookup::listing;
  if (blank == "clear") options.upload.blank = upload::BlankCells::clear;
  if (options.upload.save_plan && !options.upload.plan) {
    return {std::nullopt, usage_error("--save-plan needs --plan")};
  }
  if (options.upload.plan && options.check) {
    return {std::nullopt, usage_error("--plan and --check cannot be used together")};
  }
  // at() cannot throw here, since parsing let only the three words of the map through and the
  // empty string is excluded by the condition.
  if (!if_log_exists.empty()) options.upload.if_log_exists = LOG_CHOICES.at(if_log_exists);
  std::optional<Profile> profile;
  bool server_from_profile = false;
  if (options.profile) {
    try {
      profile = load_profile(config_file_path(environment), *options.profile, environment);
    } catch (const ProfileError& error) {
      return {std::nullopt, usage_error(error.what())};
    }
    // The warnings are assigned, not appended, so this must stay ahead of the push_back calls
    // below or it would drop what they added.
    options.profile_file = profile->file;
    options.warnings = profile->warnings;
    // The option's count is asked because options.server holds the default address from the start,
    // so its value cannot tell whether --server was typed. The same goes for --jobs.
    server_from_profile = app.count("--server") == 0 && profile->server;
    if (server_from_profile) options.server = *profile->server;
    if (app.count("--jobs") == 0 && profile->jobs) options.upload.jobs = *profile->jobs;
    if (!options.logfile) options.log_folder = profile->log_folder;
    options.columns = profile->columns;
  }
  options.server_given = app.count("--server") != 0 || server_from_profile;
  // Must follow the profile's columns being stored above: assigned afterwards, they would replace
  // those given with --column.
  if (auto problem = take_input_options(input, options)) {
    return {std::nullopt, usage_error(*problem)};
  }

  // The profile is passed by pointer, null when none was asked for, and has to outlive the call.
  // The last argument tells whether --user was typed.
  if (auto problem =
          complete_credentials(options, {token_file, password_file}, environment,
                               profile ? &*profile : nullptr, app.count("--user") != 0)) {
    return {std::nullopt, usage_error(*problem)};
  }

  // The formed address is thrown away; the call is made only to have a malformed server refused
  // now.
  try {
    (void)service::form_server_url(options.server);
  } catch (const std::invalid_argument& e) {
    std::string message = e.what();
    const std::string_view option = "--server: ";
    // rfind with position 0 tests for a prefix. The user did not type --server in this case, so
    // the prefix is swapped for the place the value came from: "--server: X" becomes "the server
    // of profile "shop" in FILE: X".
    if (server_from_profile && message.rfind(option, 0) == 0) {
      message.replace(0, option.size(),
                      fmt::format("the server of profile \"{}\" in {}: ",
                                  base::printable(profile->name), profile->file));
    }
    return {std::nullopt, usage_error(message)};
  }
  if (auto problem = credential_problem(options)) return {std::nullopt, usage_error(*problem)};
  // Read now, so a wrong path is told before anything is asked.
  if (!options.ca_file && (options.ca_file = from_environment(environment, "SSL_CERT_FILE"))) {
    options.ca_file_source = Source::environment;
  }
  if (options.ca_file) {
    // The certificates read here are not kept: an empty problem text means the file is usable, and
    // only its path goes on in the options.
    const auto read = service::read_certificate_authorities(*options.ca_file);
    if (!read.problem.empty()) {
      const char* name =
          options.ca_file_source == Source::environment ? "SSL_CERT_FILE" : "--cacert";
      return {std::nullopt, usage_error(fmt::format("cannot use {} {}: {}", name, *options.ca_file,
                                                    read.problem))};
    }
  }
  // The journal decides what --undo changes, and where it sends the password when no --server
  // is given: it must be a regular file (a FIFO would block its reading, a device never end it),
  // told before anything is asked. So must the journal an update run writes.
  const bool journaled = options.undo || options.apply ||
                         (options.upload.existing == upload::ExistingRows::update &&
                          !options.upload.plan && !options.check);
  if (journaled) {
    // Chosen by the same order of conditions as the path below, so that the message names the
    // option the path came from. Change the two together.
    const char* name = options.undo             ? "--undo"
                       : options.upload.journal ? "--journal"
                                                : "the journal";
    // A given path wins over a default. By the defaults the help states, goods.csv logs to
    // goods.csv.log and its journal is goods.csv.log.journal; an apply without --journal derives
    // the path from the plan's instead.
    const std::string journal = options.undo             ? *options.undo
                                : options.upload.journal ? *options.upload.journal
                                : options.apply
                                    ? upload::default_apply_journal(*options.apply)
                                    : records::default_journal_path(resume_log_path(options));
    // A path that stat() cannot reach is let through, because a first update run has no journal
    // yet. Links are followed, so a link to a regular file passes.
    struct stat st {};
    if (::stat(journal.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return {std::nullopt,
              usage_error(fmt::format("{} {} is not a regular file; a journal must be one", name,
                                      journal))};
    }
  }
  // A journal or a saved plan names the service it logs in to unless --server is given.
  if (options.undo && !options.server_given) {
    if (auto warning = others_may_change_warning(*options.undo, "the journal")) {
      options.warnings.push_back(*warning);
    }
  }
  if (options.apply && !options.server_given) {
    if (auto warning = others_may_change_warning(*options.apply, "the saved plan")) {
      options.warnings.push_back(*warning);
    }
  }
  // Undo's resume log is the one its journal names, an apply's the one its plan names; an export
  // keeps none.
  if (options.undo || options.apply || options.export_file) return {std::move(options), 0};
  // Through any link: the default path as well as a given one.
  const std::string log = resume_log_path(options);
  // This comparison has to be made here, because output_clash starts its own comparison with the
  // input at the second output.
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
    // The flag for replacement stays false, so no other output is tested against temporaries of
    // the report.
    outputs.push_back({"--report", *options.upload.report});
  }
  if (options.upload.failed_rows) {
    // The third member says the file is replaced through a temporary beside it, which makes
    // output_clash refuse another output with such a temporary's name.
    outputs.push_back({"--failed-rows", *options.upload.failed_rows, true});
  }
  if (options.upload.save_plan) outputs.push_back({"--save-plan", *options.upload.save_plan, true});
  // An update run appends to its journal: no other output may be it.
  if (options.upload.existing == upload::ExistingRows::update && !options.upload.plan) {
    // A plan is left out as it writes no journal. The default path comes from the log worked out
    // above, so it follows --logfile or the profile's folder.
    outputs.push_back(options.upload.journal
                          ? OutputFile{"--journal", *options.upload.journal}
                          : OutputFile{"the journal", records::default_journal_path(log)});
  }
  // Relies on the resume log being the first element. With the log goods.csv.log, "--report
  // goods.csv.log.unreadable.2" is refused, because an unreadable log may be kept under that name;
  // a report and failed rows sent to one path are refused as naming the same file.
  if (auto clash = output_clash(options.csv, outputs)) {
    return {std::nullopt, usage_error(*clash)};
  }
  return {std::move(options), 0};
}

}  // namespace morv::cli
