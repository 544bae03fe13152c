#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace morv::cli {

// The largest configuration file read, and its deepest nesting: the tool's own profiles need
// 64 bytes a profile and 3 levels ([profiles.NAME.columns]).
inline constexpr std::size_t MAX_CONFIG_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t MAX_CONFIG_NESTING = 32;

// The text of the configuration file `path`, for `--profile NAME` (`profile`). ProfileError
// (the message names the file) when it cannot be opened or read, is not a regular file (a FIFO
// is never waited for, a device never read), holds more than MAX_CONFIG_BYTES, or nests its
// tables and arrays deeper than MAX_CONFIG_NESTING (see toml_nesting).
std::string read_config_file(const std::string& path, const std::string& profile);

// The warning for a file that the group or others may change, though it decides where the
// password is sent (`what`: "the configuration file", "journal"); nullopt when only its owner
// may, or when it cannot be examined.
std::optional<std::string> others_may_change_warning(const std::string& path,
                                                     const std::string& what);

}  // namespace morv::cli
