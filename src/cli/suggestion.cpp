#include "cli/suggestion.h"

#include "base/closest_name.h"

namespace morv::cli {

std::optional<std::string> closest_option(std::string_view typed,
                                          const std::vector<std::string>& names) {
  return base::closest_name(typed, names, '-');
}

}  // namespace morv::cli
