#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "csv_input/column_renames.h"
#include "service/credentials.h"
#include "upload/upload_settings.h"

namespace morv::cli {

inline constexpr const char* DEFAULT_SERVER = "api.morv.example";

// Where a credential came from, for the settings summary.
enum class Source { command_line, environment, file, profile };

// The command line, as typed (credentials completed from the environment where it allows).
struct Options {
  std::string csv;
  std::optional<std::string> logfile;
  std::string server = DEFAULT_SERVER;
  // Where `server` came from: --server or the profile (given), else the default; an undo then
  // takes the journal's (from_journal).
  bool server_given = false;
  bool server_from_journal = false;
  service::Credentials credentials;  // --token, --user, --password (or their files)
  Source token_source = Source::command_line;
  Source password_source = Source::command_line;
  bool verbose = false;

  bool check = false;             // --check: validate and map, send nothing
  std::optional<bool> latin1;     // --latin1 yes|no: the ISO-8859-1 question answered
  std::optional<char> delimiter;  // --delimiter , or ;
  bool strict = false;            // --strict: status 3 when a row was not created
  upload::UploadSettings upload;  // --jobs, --keep-going, --report, --failed-rows, ...
  // --undo JOURNAL: puts back what the journal's runs changed; `csv` is then empty.
  std::optional<std::string> undo;
  bool yes = false;  // --yes: undo and apply ask for no confirmation
  // --apply PLAN: makes the writes of a plan saved by --plan --save-plan; `csv` is then empty.
  std::optional<std::string> apply;
  // Which runs of the journal --undo takes: --run RUN, --all (every run not yet undone, latest
  // first), or by default the latest not yet undone; --list only shows them.
  std::optional<std::string> undo_run;
  bool undo_all = false;
  bool undo_list = false;
  // --export FILE: writes the service's products to FILE; `csv` is then empty. --bom: the file
  // begins with a UTF-8 byte-order mark.
  std::optional<std::string> export_file;
  bool bom = false;

  // --cacert, else SSL_CERT_FILE: PEM certificate authorities trusted besides the system's.
  std::optional<std::string> ca_file;
  Source ca_file_source = Source::command_line;

  bool quiet = false;                      // --quiet: no settings, progress or row notices
  csv_input::ColumnRenames columns;        // the profile's, then --column's
  std::vector<std::string> decimal_comma;  // --decimal-comma: columns read with a decimal comma
  std::optional<std::string> profile;      // --profile: its name
  std::string profile_file;                // the configuration file it came from
  std::optional<std::string> log_folder;   // the profile's: the resume log goes there
  std::vector<std::string> warnings;       // to show once the run starts
};

// What parsing decided: run with the options, or end at once with `exit_status` (help and
// version: 0 after printing; a usage error: 2 after a message on stderr).
struct ParseResult {
  std::optional<Options> options;
  int exit_status = 0;
};

// Reads an environment variable; nullptr when it is not set.
using Environment = std::function<const char*(const char*)>;

// Parses argv. Checks what needs no file access beyond stat(): the server address, values a
// header or the terminal cannot carry, and paths that name the input or the log themselves.
// With --profile, reads that profile (see load_profile) and takes from it what the command line
// does not give; its credentials come last, after the environment's.
// Reads the secret files of --token-file and --password-file (see base::read_secret_file); a
// stop request while a pipe's writer is waited for: RunAborted::interrupted.
// Credentials missing from the command line come from the environment: MORV_TOKEN only when
// neither --token, --token-file nor --user is given, MORV_PASSWORD only in place of --password
// and --password-file. The values of --token and --password are overwritten in argv as soon as
// they are read, so the process list shows them only for the first instant. SSL_CERT_FILE
// stands in for --cacert; either must name a readable file of PEM certificates.
ParseResult parse_command_line(int argc, char** argv, const Environment& environment = ::getenv);

// Reports a usage error the way the command line does (message, usage line, status 2).
int usage_error(const std::string& message);

}  // namespace morv::cli
