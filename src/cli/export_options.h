#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "cli/options.h"

namespace morv::cli {

// Adds --export FILE and --bom to the command line, read into `options`.
void add_export_options(CLI::App& app, Options& options);

// The usage error's message for what the parsed command line may not hold with --export, or
// for --bom without it; nullopt when there is none. An export takes no CSV file and, besides
// --export and --bom, only the options it reads: the login's, --server, --profile,
// --delimiter, --quiet, --verbose, --report and --cacert (any other given is refused, naming
// it). FILE must end in ".csv" (the import reads no other), must not be anything but a
// regular file where one exists, and must meet no other output (output_clash: the report).
std::optional<std::string> export_problem(const CLI::App& app, const Options& options);

}  // namespace morv::cli
