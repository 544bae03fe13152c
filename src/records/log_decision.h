#pragma once

#include <cstddef>
#include <string>

#include "records/log_choice.h"
#include "records/log_lock.h"
#include "records/log_reader.h"
#include "records/logged_skus.h"
#include "records/screen.h"

namespace morv::records {

// What is at a log path, read and never changed.
struct LogInspection {
  enum class State { none, empty, not_json, other_shape, not_regular, unreadable, log };
  State state = State::none;
  LogContents contents;  // a log's
  std::string reason;    // why it could not be read

  // A log's "posted_skus", as a set (empty for anything else).
  const LoggedSkus& posted() const { return contents.posted; }
  // How many entries a log's "unfinished" holds.
  std::size_t unfinished_count() const;
};

// Reads and classifies what is at `path`: nothing (or nothing that can be looked at), a file of
// zero bytes, a file that is not JSON (or not UTF-8), JSON of another shape (or nested too
// deep), something that is not a regular file (through links), a file that cannot be opened or
// read, or a log. The one reading of the log, for a run and for --check alike. With `lock`
// holding the log, the locked file is the one read.
LogInspection inspect_log(const std::string& path, const LogLock* lock = nullptr);

// --check: says what a run would make of `found`, the log at `path`, without changing it (a
// file that is not JSON would be kept aside; another shape, a path that is not a regular file
// or a file that cannot be read would refuse the run: an error line each). False when a run
// would be refused.
bool log_passes_check(const LogInspection& found, const std::string& path, Screen& screen);

// Refuses, before the login, a log path that exists but is not a regular file (a folder,
// /dev/null, a FIFO): RunAborted(1) naming it. Nothing there, or a regular file (through
// links), passes.
void check_log_path(const std::string& path);

// Loads the log at `path` and asks what to do when one exists (unless `choice` answers it:
// the block is shown, the answer is not asked; a quiet screen shows neither the block nor the
// line that follows the answer); returns what the log is to start from.
// No file: a fresh log, nothing asked. A file of zero bytes: the error line "Could not read
// logfile, using empty log." and a fresh log. A file that is not UTF-8 or not JSON: the same
// line, a fresh log put in its place while the file is kept beside it as NAME.unreadable
// (NAME.unreadable.2, .3, ... when that is taken; a second line names it), so the path never
// goes empty, and with `lock` the fresh log is locked before it takes the name; when the file
// cannot be kept, RunAborted(1) saying so. A stop chosen by the user: RunAborted(0) with a
// plain line. Continuing a log whose unfinished products belong to a service other than
// `server` (the run's base URL; empty: not compared): RunAborted(1) naming both and how to go
// on. JSON of another shape, a path that is not a regular file, or a file that cannot be read:
// RunAborted(1) naming the file, which is left as it is.
// With `only_if_unfinished` (an update run, which leaves nothing out because the log holds it)
// a log without unfinished products is simply continued, nothing asked.
LogContents load_and_decide(const std::string& path, Screen& screen,
                            LogChoice choice = LogChoice::ask, const std::string& server = {},
                            LogLock* lock = nullptr, bool only_if_unfinished = false);

}  // namespace morv::records
