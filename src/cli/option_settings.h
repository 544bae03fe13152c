#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"

namespace morv::cli {

// The settings summary's lines beyond the plain run's: one (label, value) per setting the
// command line or the profile changed from its default, in the order a run meets them (what is
// read, how it is sent, what is written); none for a run with the defaults, whose summary stays
// the plain one. Secrets and where they came from are not among them.
std::vector<std::pair<std::string, std::string>> option_settings(const Options& options);

}  // namespace morv::cli
