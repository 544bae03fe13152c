#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/options.h"
#include "csv_input/column_renames.h"

namespace morv::cli {

// A profile of the configuration file fails to load: the message names the file (and the
// line, where there is one) and is ready for a usage error.
class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One profile: settings for one environment, taken where the command line gives none. Paths
// are as used: "~/" is the home folder, and a relative path is taken from the configuration
// file's folder, so a profile works from any folder.
struct Profile {
  std::string name;
  std::string file;  // the configuration file it was read from
  std::optional<std::string> server;
  std::optional<std::string> user;
  std::optional<std::string> token_file;
  std::optional<std::string> password_file;
  std::optional<std::size_t> jobs;
  std::optional<std::string> log_folder;  // the resume log goes there, named <csv name>.log
  csv_input::ColumnRenames columns;
  std::vector<std::string> warnings;  // to show once the run starts
};

// The configuration file: $XDG_CONFIG_HOME/morv-upload/config.toml, or
// $HOME/.config/morv-upload/config.toml when XDG_CONFIG_HOME is unset, empty or not an absolute
// path. ProfileError when neither variable gives a folder.
std::string config_file_path(const Environment& environment);

// Reads profile `name` from the TOML file at `path`, whose profiles are tables
// [profiles.NAME] with the keys server, user, token-file, password-file, jobs (1 to 64),
// logfile (a folder) and a table columns (FROM = "TO"). Every profile of the file is checked,
// so a typo anywhere is found. ProfileError when the file cannot be read (see
// read_config_file: a regular file of at most 1 MiB, nested at most 32 deep) or parsed, has no
// such profile, holds another key or a value of another type, a key token or password (a
// profile names files that hold secrets, never a secret), or a log folder that is not one. A
// file the group or others may change gets a warning (`warnings`).
Profile load_profile(const std::string& path, const std::string& name,
                     const Environment& environment);

// The warning for a secret file that the group or others may read; nullopt when only its
// owner may, or when it cannot be examined (reading it reports that).
std::optional<std::string> shared_secret_warning(const std::string& path, const char* key,
                                                 const std::string& profile);

}  // namespace morv::cli
