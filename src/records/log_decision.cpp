#include "records/log_decision.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/file_replacement.h"
#include "base/run_aborted.h"
#include "base/text.h"
#include "records/log_format.h"

namespace morv::records {

using base::RunAborted;
using nlohmann::ordered_json;

namespace {

namespace fs = std::filesystem;
using State = LogInspection::State;

// Each state's message, written once. `path` as it is to be shown.
std::string not_regular_text(std::string_view path) {
  return fmt::format("Logfile {} is not a regular file; choose another --logfile.", path);
}

std::string other_shape_text(std::string_view path) {
  return fmt::format(
      "Logfile {} is not a resume log (expected an object with a \"posted_skus\" list of "
      "texts); move it away or choose another --logfile.",
      path);
}

std::string unreadable_text(std::string_view path, std::string_view reason) {
  return fmt::format("Could not read logfile {}: {}.", path, reason);
}

constexpr const char* STARTS_AFRESH = "Could not read logfile, using empty log.";

[[noreturn]] void refuse_not_regular(const std::string& path) {
  throw RunAborted(1, not_regular_text(base::printable(path)));
}

// The log's file opened for reading; none with `error` set when it cannot be (ENODEV: it is not
// a regular file).
base::Fd open_log(const std::string& path, int& error) {
  // O_NONBLOCK: a FIFO put there since it was looked at must not hang the run.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    error = errno;
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = ENODEV;
    return base::Fd();
  }
  return fd;
}

enum class PathKind { nothing, regular, other };

// What is at `path`, through links; nothing when it cannot be looked at.
PathKind kind_of_path(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return PathKind::nothing;
  return fs::is_regular_file(status) ? PathKind::regular : PathKind::other;
}

// Puts a fresh log in place of the unreadable one at `target` (the log's path, links
// followed) and keeps that one beside it as NAME.unreadable, or NAME.unreadable.2, .3, ... when
// that name is taken: a second name for the old file first, then the fresh log renamed over the
// path, so the path is never empty (and, with `lock`, never unlocked). The kept name, or nullopt
// with `error` set, the path as it was.
std::optional<std::string> replace_unreadable(const std::string& target, LogLock* lock,
                                              std::error_code& error) {
  base::FileReplacement fresh;
  error = fresh.start(target);
  if (!error) error = fresh.write(serialize_log(fresh_log()));
  if (error) return std::nullopt;
  std::string kept;
  bool moved = false;  // renamed away instead of linked: the path is empty until the commit
  for (int n = 1;; ++n) {
    if (n == 1000) {
      error = std::make_error_code(std::errc::file_exists);
      return std::nullopt;
    }
    kept = target + ".unreadable" + (n > 1 ? "." + std::to_string(n) : "");
    if (::link(target.c_str(), kept.c_str()) == 0) break;
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
      error = {errno, std::generic_category()};
      return std::nullopt;
    }
    // A file system without hard links: the old file is moved aside itself.
    std::error_code unknown;  // a name that cannot be looked at is tried: rename says why not
    if (fs::exists(fs::symlink_status(kept, unknown))) continue;
    fs::rename(target, kept, error);
    if (error) return std::nullopt;
    moved = true;
    break;
  }
  error = lock != nullptr ? lock->commit(fresh) : fresh.commit();
  if (error) {
    if (moved) {
      std::error_code ignored;
      fs::rename(kept, target, ignored);
    } else {
      ::unlink(kept.c_str());
    }
    return std::nullopt;
  }
  return kept;
}

// The ids of unfinished products belong to the service that gave them: another one must not
// get them.
void refuse_other_service(const LogContents& contents, const std::string& path,
                          const std::string& server) {
  auto logged = contents.skeleton.find(SERVER);
  if (server.empty() || contents.unfinished().empty() || logged == contents.skeleton.end() ||
      *logged == server) {
    return;
  }
  const std::string theirs = base::printable(logged->get_ref<const std::string&>());
  throw RunAborted(
      1, fmt::format("Logfile {} holds products left unfinished on {}, but this run uses {}; "
                     "nothing was sent. To finish them, run with --server {}; otherwise choose "
                     "another --logfile, or start the log afresh with --if-log-exists restart.",
                     path, theirs, server, theirs));
}

}  // namespace

std::size_t LogInspection::unfinished_count() const {
  return state == State::log ? contents.unfinished().size() : 0;
}

LogInspection inspect_log(const std::string& path, const LogLock* lock) {
  LogInspection found;
  // Anything that hides the path (missing, unreachable folder) counts as no log; the first
  // write then reports what is wrong with the path.
  switch (kind_of_path(path)) {
    case PathKind::nothing:
      return found;
    case PathKind::other:
      found.state = State::not_regular;
      return found;
    case PathKind::regular:
      break;
  }
  int error = 0;
  const bool locked = lock != nullptr && lock->held();
  const base::Fd opened = locked ? base::Fd() : open_log(path, error);
  const int fd = locked ? lock->fd() : opened.get();
  LogRead read = LogRead::failed;
  if (fd >= 0) read = read_log(fd, found.contents, error);
  switch (read) {
    case LogRead::log:
      found.state = State::log;
      return found;
    case LogRead::empty:
      found.state = State::empty;
      break;
    case LogRead::not_json:
      found.state = State::not_json;
      break;
    case LogRead::other_shape:
      found.state = State::other_shape;
      break;
    case LogRead::failed:
      if (error == ENODEV) {  // something else was put there since it was looked at
        found.state = State::not_regular;
      } else {
        found.state = State::unreadable;
        found.reason = std::strerror(error);
      }
      break;
  }
  found.contents = LogContents{};
  return found;
}

bool log_passes_check(const LogInspection& found, const std::string& path, Screen& screen) {
  switch (found.state) {
    case State::none:
    case State::empty:
    case State::log:
      return true;
    case State::not_json:
      screen.error(fmt::format(
          "Logfile {} is not JSON: a run would keep it as {}.unreadable and start a fresh log.",
          path, path));
      return true;
    case State::other_shape:
      screen.error(other_shape_text(path));
      return false;
    case State::not_regular:
      screen.error(not_regular_text(path));
      return false;
    case State::unreadable:
      screen.error(unreadable_text(path, found.reason));
      return false;
  }
  return false;
}

void check_log_path(const std::string& path) {
  if (kind_of_path(path) == PathKind::other) refuse_not_regular(path);
}

LogContents load_and_decide(const std::string& path, Screen& screen, LogChoice choice,
                            const std::string& server, LogLock* lock, bool only_if_unfinished) {
  LogInspection found = inspect_log(path, lock);
  switch (found.state) {
    case State::none:
      return LogContents{};
    case State::not_regular:
      refuse_not_regular(path);
    case State::unreadable:
      // Writing over a file that cannot be read could lose it.
      throw RunAborted(1, unreadable_text(path, found.reason));
    case State::other_shape:
      throw RunAborted(1, other_shape_text(path));
    case State::empty:
      screen.error(STARTS_AFRESH);
      return LogContents{};
    case State::not_json: {
      // Whatever it is (a log cut by a crash, a file named by mistake), it is not destroyed.
      std::error_code error;
      const std::string target =
          lock != nullptr ? lock->target() : base::resolve_links(path).value_or(path);
      auto kept = replace_unreadable(target, lock, error);
      if (!kept) {
        throw RunAborted(
            1, fmt::format("Logfile {} is not a resume log and could not be moved aside ({}); it "
                           "is left as it is. Move it away or choose another --logfile.",
                           path, error.message()));
      }
      screen.error(STARTS_AFRESH);
      screen.error(fmt::format("The unreadable file was kept as {}.", *kept));
      // The path holds exactly a fresh log now.
      LogContents fresh;
      fresh.posted.seal();
      fresh.canonical = fresh.entries_in_file = true;
      fresh.entries_begin = fresh.entries_end = serialize_log(fresh_log()).size() - 2;
      fresh.file_size = fresh.entries_end + 2;
      return fresh;
    }
    case State::log:
      break;
  }
  LogContents& contents = found.contents;
  if (only_if_unfinished && found.unfinished_count() == 0) return std::move(contents);

  // Asked, the block is the question's own text (on the question stream); answered in advance,
  // it is a record of the run like any other line, which a quiet run leaves out with the answer.
  const bool silent = choice != LogChoice::ask && screen.quiet();
  const auto show = [&](std::string_view block_line) {
    if (choice == LogChoice::ask) {
      screen.ask_line(block_line);
    } else if (!silent) {
      screen.line(block_line);
    }
  };
  const auto answered = [&](std::string_view text) {
    if (!silent) screen.success(text);
  };
  show(std::string(56, '-'));
  show(fmt::format(" LOG FILE EXISTS: {}  ({} rows already processed).", path,
                   contents.posted_count));
  show("\t r: run with existing logfile");
  show("\t d: delete logfile and process all items");
  show("\t x: exit");
  show(std::string(55, '-'));
  std::string answer;
  if (choice == LogChoice::ask) {
    // Only the ASCII letters "r" and "d" are answers; no other character lower-cases to them.
    answer = base::ascii_lower(
        screen.ask("What would you like to do?",
                   "Add --if-log-exists continue|restart|stop to answer it without a terminal."));
  } else {
    answer = choice == LogChoice::continue_log ? "r" : choice == LogChoice::restart ? "d" : "x";
  }
  if (answer == "d") {
    answered("Delete logfile and proceed with full upload.");
    return LogContents{};
  }
  if (answer == "r") {
    refuse_other_service(contents, path, server);
    answered(
        "Continue uploading using the logfile, previously uploaded items will not be processed.");
    return std::move(contents);
  }
  throw RunAborted(0, "Exit script, no changes will be made to your data.",
                   RunAborted::Channel::plain);
}

}  // namespace morv::records
