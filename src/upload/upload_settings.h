#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace morv::upload {

// The answer to the question about an existing resume log, given in advance or not.
enum class LogChoice { ask, continue_log, restart, stop };

// How the upload phase runs, as the command line chose; the defaults are the plain run.
struct UploadSettings {
  std::size_t jobs = 1;                    // products in flight at once
  bool keep_going = false;                 // a product refused with a 4xx is counted, not fatal
  std::optional<std::string> report;       // one line per row, as decided
  std::optional<std::string> failed_rows;  // the rows not created, under the original header
  LogChoice if_log_exists = LogChoice::ask;
  // After the first stop request, how long the products in flight may take to finish. Not an
  // option of the command line: tests shorten it.
  std::chrono::milliseconds stop_grace{10000};
};

}  // namespace morv::upload
