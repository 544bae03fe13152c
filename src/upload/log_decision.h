#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "base/console.h"
#include "upload/upload_settings.h"

namespace morv::upload {

// What is at a log path, read and never changed (--check).
struct LogInspection {
  enum class State { none, empty, not_json, other_shape, not_regular, unreadable, log };
  State state = State::none;
  std::unordered_set<std::string> posted;  // its "posted_skus", for a log
  std::size_t unfinished = 0;              // entries of its "unfinished"
  std::string reason;                      // why it could not be read
};
LogInspection inspect_log(const std::string& path);

// Refuses, before the login, a log path that exists but is not a regular file (a folder,
// /dev/null, a FIFO): print_error naming it and RunAborted(1). Nothing there, or a regular file
// (through links), passes.
void check_log_path(const std::string& path, base::Console& console);

// Loads the log at `path` and asks what to do when one exists (unless `choice` answers it:
// the block is shown, the answer is not asked); returns the document to use.
// No file: a fresh document, nothing asked. A file of zero bytes: "Could not read logfile,
// using empty log." and a fresh document. A file that is not UTF-8 or not JSON: the same
// message, the file kept beside the log under a new name (a second line names it) and a fresh
// document; when it cannot be kept, print_error and RunAborted(1). A stop chosen by the user: a
// plain line and RunAborted(0). JSON of another shape, a path that is not a regular file, or a
// file that cannot be read: print_error naming the file and RunAborted(1); the file is left as
// it is.
nlohmann::ordered_json load_and_decide(const std::string& path, base::Console& console,
                                       LogChoice choice = LogChoice::ask);

}  // namespace morv::upload
