#pragma once

#include <string>
#include <string_view>

#include "base/console.h"
#include "cli/options.h"

namespace morv::cli {

// One line of the settings summary: a tab, the label left-justified in 21 columns, the value.
std::string settings_line(std::string_view label, std::string_view value);

// Asks for what is missing: with no token, the e-mail when the user is missing or empty, then
// the password (hidden) when it is missing or empty. With a token nothing is asked.
void prompt_credentials(Options& options, base::Console& console);

// The block of settings shown before the run starts (with a line naming the profile when there
// is one).
void print_settings(const Options& options, base::Console& console);

// The resume log's path: --logfile when given; else, with a profile's log folder, the input's
// file name plus ".log" in that folder; else the input path as typed plus ".log".
std::string resume_log_path(const Options& options);

}  // namespace morv::cli
