/*
 * Finds the configuration file, loads one profile from it and refuses what it does not recognise.
 * `load_profile` parses the text into a TOML table and passes each profile to `ProfileReader`,
 * which checks them all but stores values only for the one asked for. The first fault is thrown as
 * a ProfileError, so a mistake in one profile also stops a run that wants another. Permissions
 * that are too open give a warning text instead of an error.
 */
#include "cli/profile.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/text.h"
#include "cli/config_file.h"
#include "cli/suggestion.h"
#include "upload/upload_settings.h"

namespace morv::cli {
namespace {

// Serves both the test for unknown keys and the suggestions. A key added here also needs a branch
// in `read` or `take`, or its value is accepted and then dropped.
const std::vector<std::string> KEYS = {"server",     "jobs",          "logfile", "user",
                                       "token-file", "password-file", "columns"};

std::string where(const std::string& file, const toml::source_region& source) {
  if (source.begin.line == 0) return file;
  return fmt::format("{}:{}", file, source.begin.line);
}

// An environment variable that is set and not empty.
std::optional<std::string> variable(const Environment& environment, const char* name) {
  const char* value = environment(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A path as the profile means it: "~" and "~/..." in the home folder, a relative path in the
// configuration file's folder.
std::string resolved(const std::string& path, const std::string& file,
                     const Environment& environment) {
  // With HOME=/home/u, "~" gives /home/u and "~/t" gives /home/u/t, as `substr(1)` keeps the
  // slash. "~bob/t" matches neither form and is taken as a relative path.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const auto home = variable(environment, "HOME");
    if (!home) {
      throw ProfileError(fmt::format("{}: \"{}\" needs HOME, which is not set", file, path));
    }
    return *home + path.substr(1);
  }
  if (!path.empty() && path.front() == '/') return path;
  // For /etc/m/config.toml, "tok" becomes /etc/m/tok, whatever folder the run starts in.
  return (std::filesystem::path(file).parent_path() / path).string();
}

// `file_` is both the name shown in messages and the base for relative paths. The environment is
// held by reference and must outlive the reader.
class ProfileReader {
 public:
  ProfileReader(std::string file, const Environment& environment)
      : file_(std::move(file)), environment_(environment) {}

  // Checks every key of one profile; fills `profile` when it is the one asked for.
  void read(const std::string& raw_name, const toml::node& node, Profile* profile) const {
    const std::string name = base::printable(raw_name);
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      throw ProfileError(fmt::format("{}: profile \"{}\" must be a table ([profiles.{}])",
                                     where(file_, node.source()), name, name));
    }
    for (const auto& [key, value] : *table) {
      const std::string k(key.str());
      const std::string at = where(file_, key.source());
      // Tested ahead of the unknown keys, which would otherwise catch these two with a less
      // helpful message. The message names the key but does not show its value.
      if (k == "token" || k == "password") {
        throw ProfileError(fmt::format(
            "{}: profile \"{}\" holds a {}: a profile never holds a secret itself; put it "
            "alone in a file only you can read and name it with {}-file",
            at, name, k, k));
      }
      if (std::find(KEYS.begin(), KEYS.end(), k) == KEYS.end()) {
        // Without a near match, the message lists the known keys instead.
        const auto meant = closest_option(k, KEYS);
        throw ProfileError(fmt::format(
            "{}: profile \"{}\" has an unknown key \"{}\"{}", at, name, base::printable(k),
            meant ? fmt::format(" (did you mean {}?)", *meant)
                  : fmt::format(" (known keys: {})", fmt::join(KEYS, ", "))));
      }
      if (k == "columns") {
        columns(name, value, profile);
      } else if (k == "jobs") {
        // `value_exact` converts nothing: 4 is accepted, 4.0 and "4" are not. The range is tested
        // while the number is still signed, because -1 cast to `std::size_t` would become a huge
        // count.
        const auto jobs = value.value_exact<std::int64_t>();
        if (!jobs || *jobs < 1 || *jobs > upload::MAX_JOBS) {
          throw ProfileError(
              fmt::format("{}: profile \"{}\": jobs must be a whole number from 1 to {}", at, name,
                          upload::MAX_JOBS));
        }
        if (profile != nullptr) profile->jobs = static_cast<std::size_t>(*jobs);
      } else {
        // An unquoted number such as user = 12 is refused too. As empty text is also refused, a
        // setting that is present holds something.
        const auto text = value.value_exact<std::string>();
        if (!text || text->empty()) {
          throw ProfileError(
              fmt::format("{}: profile \"{}\": {} must be a text in quotes", at, name, k));
        }
        // A null `profile` means check only.
        if (profile != nullptr) take(k, *text, *profile);
      }
    }
  }

 private:
  // An empty table is accepted and adds no renames. toml++ keeps a table sorted by key, so the
  // renames are stored in the order of their FROM names, not in that of the file.
  void columns(const std::string& name, const toml::node& node, Profile* profile) const {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      throw ProfileError(fmt::format(
          "{}: profile \"{}\": columns must be a table of FROM = \"TO\" ([profiles.{}.columns])",
          where(file_, node.source()), name, name));
    }
    for (const auto& [key, value] : *table) {
      const auto to = value.value_exact<std::string>();
      if (key.str().empty() || !to || to->empty()) {
        throw ProfileError(
            fmt::format("{}: profile \"{}\": each column is FROM = \"TO\", both names not empty",
                        where(file_, key.source()), name));
      }
      if (profile != nullptr) profile->columns.push_back({std::string(key.str()), *to, true});
    }
  }

  // Expects a key from `KEYS` other than jobs and columns. Paths are resolved here, for the wanted
  // profile only, so a "~" in another profile does not fail when HOME is unset. The server and
  // user are stored as written.
  void take(const std::string& key, const std::string& text, Profile& profile) const {
    if (key == "server") {
      profile.server = text;
    } else if (key == "user") {
      profile.user = text;
    } else if (key == "token-file") {
      profile.token_file = resolved(text, file_, environment_);
    } else if (key == "password-file") {
      profile.password_file = resolved(text, file_, environment_);
    } else if (key == "logfile") {
      profile.log_folder = resolved(text, file_, environment_);
    }
  }

  std::string file_;
  const Environment& environment_;
};

}  // namespace

std::string config_file_path(const Environment& environment) {
  std::optional<std::string> folder = variable(environment, "XDG_CONFIG_HOME");
  // `variable` has already turned an empty value into none, so `front` has a character to look at.
  // A relative folder is passed over in favour of HOME.
  if (!folder || folder->front() != '/') {
    const auto home = variable(environment, "HOME");
    if (!home) {
      throw ProfileError(
          "--profile: neither XDG_CONFIG_HOME nor HOME is set, so there is no configuration "
          "file to read");
    }
    folder = *home + "/.config";
  }
  return *folder + "/morv-upload/config.toml";
}

Profile load_profile(const std::string& path, const std::string& name,
                     const Environment& environment) {
  const std::string text = read_config_file(path, name);
  toml::table root;
  try {
    // The path is given along so that the positions in error messages belong to this file.
    root = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    throw ProfileError(fmt::format("{}:{}:{}: {}", path, error.source().begin.line,
                                   error.source().begin.column, error.description()));
  }
  ProfileReader reader(path, environment);
  // Filled step by step during the walk below; an exception on the way discards it, so a half-read
  // profile is not returned.
  Profile profile;
  profile.name = name;
  profile.file = path;
  if (auto warning = others_may_change_warning(path, "the configuration file")) {
    profile.warnings.push_back(*warning);
  }
  bool found = false;
  std::vector<std::string> names;
  // An empty file passes this loop untouched and is refused afterwards, as having no profiles.
  for (const auto& [key, node] : root) {
    if (key.str() != "profiles") {
      throw ProfileError(fmt::format(
          "{}: unknown key \"{}\"; the file holds profiles, each a table [profiles.NAME]",
          where(path, key.source()), base::printable(key.str())));
    }
    const toml::table* profiles = node.as_table();
    if (profiles == nullptr) {
      throw ProfileError(
          fmt::format("{}: profiles must be tables [profiles.NAME]", where(path, key.source())));
    }
    for (const auto& [profile_name, table] : *profiles) {
      const std::string this_name(profile_name.str());
      // Names are gathered for the message about a missing profile. TOML forbids defining a key
      // twice, so at most one of them is the wanted one.
      names.push_back(this_name);
      const bool wanted = this_name == name;
      found = found || wanted;
      reader.read(this_name, table, wanted ? &profile : nullptr);
    }
  }
  // Waits until the whole file is read, so a fault in the file is reported before a mistyped
  // profile name.
  if (!found) {
    const auto meant = closest_option(name, names);
    throw ProfileError(fmt::format(
        "--profile {}: {} has no profile \"{}\" ({})", base::printable(name), path,
        base::printable(name),
        meant           ? fmt::format("did you mean {}?", base::printable(*meant))
        : names.empty() ? std::string("it has none")
                        : fmt::format("it has: {}",
                                      base::printable(fmt::format("{}", fmt::join(names, ", "))))));
  }
  if (profile.log_folder) {
    // Found now, not at the log's first write after the login.
    std::error_code error;
    // This overload reports failure through `error` instead of throwing, and it follows links, so
    // a link to a folder passes.
    const auto status = std::filesystem::status(*profile.log_folder, error);
    // Covers failures as well, since a failed look-up does not give the type `directory`. The
    // message asks about `not_found` first because `error` may be set in that case too.
    if (status.type() != std::filesystem::file_type::directory) {
      throw ProfileError(
          fmt::format("{}: profile \"{}\": logfile {} {}", path, name, *profile.log_folder,
                      status.type() == std::filesystem::file_type::not_found ? "does not exist"
                      : error ? "cannot be examined: " + error.message()
                              : "is not a folder (it names the folder the resume log goes to)"));
    }
  }
  return profile;
}

std::optional<std::string> shared_secret_warning(const std::string& path, const char* key,
                                                 const std::string& profile) {
  struct stat st {};
  // Follows links, so the permissions looked at are those of the file that holds the secret.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Either read bit is enough: modes 0640 and 0604 give the warning, 0600 does not.
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  return fmt::format(
      "Warning: {} (the {} of profile \"{}\") can be read by other users of this machine; make "
      "it yours alone: chmod 600 {}",
      path, key, profile, path);
}

}  // namespace morv::cli
