#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"

namespace morv::cli {

// The words of the options that say how the input is read, as CLI11 reads them: --latin1,
// --delimiter, --column and --decimal-comma.
struct InputOptionWords {
  std::string latin1, delimiter;
  std::vector<std::string> columns;
  std::vector<std::string> decimal_comma;
};

// Adds those options to `app`, their words read into `words`.
void add_input_options(CLI::App& app, InputOptionWords& words);

// Takes the words into `options`, after the profile's settings: each --column rename replaces
// the profile's of the same column. The usage error's message when a word cannot serve (a
// rename that is not FROM=TO, an empty --decimal-comma name).
std::optional<std::string> take_input_options(const InputOptionWords& words, Options& options);

}  // namespace morv::cli
