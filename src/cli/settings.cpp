#include "cli/settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/core_dumps.h"
#include "base/secret.h"
#include "base/text.h"
#include "cli/option_settings.h"

namespace morv::cli {
using base::Console;

namespace {

// An empty text counts as not given, so an empty token does not stop the questions.
bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

// Said after a question whose input ended, so a script knows what answers it in advance.
constexpr std::string_view USER_HINT =
    "Add --user EMAIL, or log in with --token-file FILE or MORV_TOKEN, to answer it without a "
    "terminal.";
constexpr std::string_view PASSWORD_HINT =
    "Add --password-file FILE or MORV_PASSWORD, or log in with --token-file FILE or MORV_TOKEN, "
    "to answer it without a terminal.";

// `value` in lines of at most `width` columns, broken after the ", " between its items (an item
// longer than a line stands alone on its own).
std::vector<std::string> wrap_list(std::string_view value, std::size_t width) {
  std::vector<std::string> lines(1);
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t comma = value.find(", ", start);
    const std::size_t end = comma == std::string_view::npos ? value.size() : comma + 1;
    const std::string_view item = value.substr(start, end - start);
    if (!lines.back().empty() && lines.back().size() + 1 + item.size() > width)
      lines.emplace_back();
    if (!lines.back().empty()) lines.back() += ' ';
    lines.back() += item;
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The label is padded to 21 columns so the values line up: "Server" is followed by 15 spaces. A
// longer label is not cut.
std::string settings_line(std::string_view label, std::string_view value) {
  return fmt::format("\t{:<21}{}", label, value);
}

void prompt_credentials(Options& options, Console& console) {
  service::Credentials& given = options.credentials;
  if (!missing(given.token)) return;
  if (!missing(given.user) && !missing(given.password)) return;
  while (missing(given.user)) {
    given.user = console.prompt("Email on the system", USER_HINT);
    // Shown in the summary and the trace: no control character may reach the terminal.
    if (base::has_control_character(*given.user)) {
      console.print_error("The e-mail holds a control character; please type it again.");
      given.user.reset();
    }
  }
  if (missing(given.password)) {
    given.password = console.prompt_hidden("Your password", PASSWORD_HINT);
    base::keep_secrets_out_of_core_dumps();
  }
}

std::string resume_log_path(const Options& options) {
  if (options.logfile) return *options.logfile;
  // An explicit log file wins over the folder. For data/items.csv the folder /logs gives
  // /logs/items.csv.log; with neither setting the log is data/items.csv.log, beside the input.
  if (options.log_folder) {
    const std::string name = std::filesystem::path(options.csv).filename().string() + ".log";
    return (std::filesystem::path(*options.log_folder) / name).string();
  }
  return options.csv + ".log";
}

void print_settings(const Options& options, Console& console) {
  const std::string rule(62, '=');
  console.line(rule);
  console.print_success("Running utility with these settings\n");
  const service::Credentials& given = options.credentials;
  std::string who =
      !missing(given.user) ? *given.user : base::Secret(given.token.value_or("")).hint();
  // Said only when it happened, so a run without those variables shows the plain summary.
  if (missing(given.user) && options.token_source == Source::environment) {
    who += " (from MORV_TOKEN)";
  } else if (!missing(given.user) && missing(given.token) &&
             options.password_source == Source::environment) {
    who += " (password from MORV_PASSWORD)";
  }
  if (options.profile) {
    console.line(settings_line("Profile", fmt::format("{} ({})", base::printable(*options.profile),
                                                      options.profile_file)));
  }
  console.line(settings_line("Server", !options.server_from_journal ? options.server
                                       : options.apply ? options.server + " (from the plan)"
                                                       : options.server + " (from the journal)"));
  console.line(settings_line("Username/token", who));
  if (options.apply) {
    console.line(settings_line("Plan File", *options.apply));
  } else if (options.undo) {
    // Undo reads a journal; the resume log is the one the journal names.
    console.line(settings_line("Undo Journal", *options.undo));
  } else if (options.export_file) {
    // An export reads no input and keeps no log.
    console.line(settings_line("Export File", *options.export_file));
  } else {
    console.line(settings_line("Input File", options.csv));
    console.line(settings_line("Log File", resume_log_path(options)));
  }
  console.line(settings_line("Verbose Logging", options.verbose ? "True" : "False"));
  // What an option run changed, one setting a line, its value wrapped within the terminal.
  const std::size_t value_column = 8 + 21;  // the tab, then the label's column
  const std::size_t width = static_cast<std::size_t>(std::max(console.width(), 40));
  for (const auto& [label, value] : option_settings(options)) {
    const std::vector<std::string> parts = wrap_list(value, width - value_column);
    console.line(settings_line(label, parts[0]));
    for (std::size_t i = 1; i < parts.size(); ++i) console.line(settings_line("", parts[i]));
  }
  console.line(rule);
}

std::unique_ptr<service::MorvServer> make_server(const Options& options, Console& console,
                                                 const base::Interrupts& interrupts,
                                                 service::MorvServerOptions limits) {
  limits.jobs = options.upload.jobs;
  if (options.ca_file) limits.ca_file = *options.ca_file;
  auto server = std::make_unique<service::MorvServer>(options.server, console, limits);
  server->set_interrupts(interrupts, 1);
  console.vlog("Setting server to " + server->server_url());
  if (auto proxy = server->proxy().trace_line()) console.vlog(*proxy);
  // Said only when the file adds to what the system trusts, for a connection that is verified.
  if (options.ca_file && server->trusts_added_authorities()) {
    console.vlog(
        fmt::format("Trusting the certificate authorities in {} (from {}) besides the system's",
                    *options.ca_file,
                    options.ca_file_source == Source::environment ? "SSL_CERT_FILE" : "--cacert"));
  }
  return server;
}

}  // namespace morv::cli
