#include "cli/argument_words.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "cli/suggestion.h"

namespace morv::cli {

std::optional<std::string> value_that_looks_like_an_option(const CLI::App& app, int argc,
                                                           char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-' || arg.find('=') != std::string_view::npos) continue;
    const CLI::Option* option = app.get_option_no_throw(std::string(arg));
    const std::string_view next = argv[i + 1];
    if (option != nullptr && option->get_expected_max() != 0 && next.size() > 1 && next[0] == '-') {
      // The value is not repeated: it may be a password.
      return fmt::format("{} needs a value; to give one that begins with \"-\", write {}=VALUE",
                         arg, arg);
    }
  }
  return std::nullopt;
}

std::optional<std::string> unknown_option(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    const std::string name(arg.substr(0, arg.find('=')));
    if (app.get_option_no_throw(name) != nullptr) {
      // Its value, when it takes one in the next word, is no option.
      const CLI::Option* option = app.get_option_no_throw(name);
      if (option->get_expected_max() != 0 && name.size() == arg.size()) ++i;
      continue;
    }
    const std::string shown = base::printable(name);
    // Other tools' word for a run that sends nothing: here, two runs do that.
    if (name == "--dry-run" || name == "--dryrun") {
      return fmt::format("unknown option {}; did you mean --plan or --check?", shown);
    }
    if (auto meant = closest_option(name, names)) {
      return fmt::format("unknown option {}; did you mean {}?", shown, *meant);
    }
    return fmt::format("unknown option {}", shown);
  }
  return std::nullopt;
}

}  // namespace morv::cli
