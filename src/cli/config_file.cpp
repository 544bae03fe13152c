#include "cli/config_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/text.h"
#include "cli/profile.h"
#include "cli/toml_nesting.h"

namespace morv::cli {

std::string read_config_file(const std::string& path, const std::string& profile) {
  const std::string option = "--profile " + base::printable(profile);
  // Non-blocking: a FIFO put there is refused instead of waited for.
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    throw ProfileError(fmt::format("{}: cannot read {}: {}", option, path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw ProfileError(fmt::format("{}: cannot read {}: {}", option, path, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    throw ProfileError(
        fmt::format("{}: {} is not a regular file; the configuration file must be "
                    "one (a pipe or a device cannot be read as one)",
                    option, path));
  }
  std::string text;
  if (const std::error_code error = base::read_all(fd.get(), text, MAX_CONFIG_BYTES)) {
    throw ProfileError(
        fmt::format("{}: cannot read {}: {}", option, path, std::strerror(error.value())));
  }
  if (text.size() > MAX_CONFIG_BYTES) {
    throw ProfileError(
        fmt::format("{}: {} is larger than {} MiB, which no configuration file of "
                    "this tool is",
                    option, path, MAX_CONFIG_BYTES >> 20));
  }
  const TomlNesting nesting = toml_nesting(text);
  if (nesting.depth > MAX_CONFIG_NESTING) {
    throw ProfileError(fmt::format(
        "{}:{}: tables nested more than {} deep; the profiles need 3 ([profiles.NAME.columns])",
        path, nesting.line, MAX_CONFIG_NESTING));
  }
  return text;
}

std::optional<std::string> others_may_change_warning(const std::string& path,
                                                     const std::string& what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return std::nullopt;
  return fmt::format(
      "Warning: {} ({}) can be changed by other users of this machine, and it decides where the "
      "password is sent; make it yours alone: chmod go-w {}",
      path, what, path);
}

}  // namespace morv::cli
