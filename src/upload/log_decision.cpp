#include "upload/log_decision.h"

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

#include "base/run_aborted.h"
#include "base/text.h"
#include "upload/log_format.h"

namespace morv::upload {

using base::Console;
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

[[noreturn]] void refuse_not_regular(const std::string& path, Console& console) {
  console.print_error(not_regular_text(base::printable(path)));
  throw RunAborted(1);
}

// The whole file; nullopt with `error` set when it cannot be opened or read (ENODEV: it is not
// a regular file).
std::optional<std::string> read_whole(const std::string& path, int& error) {
  // O_NONBLOCK: a FIFO put there since it was looked at must not hang the run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = ENODEV;
    return std::nullopt;
  }
  // One spare byte lets the read that finds the end go without growing the buffer.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() + 4096);  // the file may have grown
    ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  return text;
}

enum class PathKind { nothing, regular, other };

// What is at `path`, through links; nothing when it cannot be looked at.
PathKind kind_of_path(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::exists(status)) return PathKind::nothing;
  return fs::is_regular_file(status) ? PathKind::regular : PathKind::other;
}

// Moves an unreadable log out of the way beside it, as NAME.unreadable, or NAME.unreadable.2,
// .3, ... when that name is taken; the new name, or nullopt with `error` set.
std::optional<std::string> keep_aside(const std::string& path, std::error_code& error) {
  const fs::path log(path);
  for (int n = 1; n < 1000; ++n) {
    fs::path kept = log;
    kept += ".unreadable";
    if (n > 1) kept += "." + std::to_string(n);
    std::error_code unknown;  // a name that cannot be looked at is tried: rename says why not
    if (fs::exists(fs::symlink_status(kept, unknown))) continue;
    fs::rename(log, kept, error);
    if (error) return std::nullopt;
    return kept.string();
  }
  error = std::make_error_code(std::errc::file_exists);
  return std::nullopt;
}

}  // namespace

std::unordered_set<std::string> LogInspection::posted_skus() const {
  std::unordered_set<std::string> posted;
  if (state != State::log) return posted;
  for (const auto& sku : doc[POSTED_SKUS]) posted.insert(sku.get<std::string>());
  return posted;
}

std::size_t LogInspection::unfinished_count() const {
  if (state != State::log) return 0;
  auto unfinished = doc.find(UNFINISHED);
  return unfinished == doc.end() ? 0 : unfinished->size();
}

LogInspection inspect_log(const std::string& path) {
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
  auto text = read_whole(path, error);
  if (!text) {
    if (error == ENODEV) {  // something else was put there since it was looked at
      found.state = State::not_regular;
    } else {
      found.state = State::unreadable;
      found.reason = std::strerror(error);
    }
    return found;
  }
  found.state = State::log;
  // The parser refuses text that is not valid UTF-8, so undecodable and non-JSON logs meet here.
  found.doc = ordered_json::parse(*text, nullptr, false);
  if (found.doc.is_discarded()) {
    found.state = text->empty() ? State::empty : State::not_json;
  } else if (nesting_depth(*text) > MAX_LOG_NESTING || !is_log_shape(found.doc)) {
    found.state = State::other_shape;
  }
  if (found.state != State::log) found.doc = nullptr;
  return found;
}

bool log_passes_check(const LogInspection& found, const std::string& path, Console& console) {
  switch (found.state) {
    case State::none:
    case State::empty:
    case State::log:
      return true;
    case State::not_json:
      console.print_error(fmt::format(
          "Logfile {} is not JSON: a run would keep it as {}.unreadable and start a fresh log.",
          path, path));
      return true;
    case State::other_shape:
      console.print_error(other_shape_text(path));
      return false;
    case State::not_regular:
      console.print_error(not_regular_text(path));
      return false;
    case State::unreadable:
      console.print_error(unreadable_text(path, found.reason));
      return false;
  }
  return false;
}

void check_log_path(const std::string& path, Console& console) {
  if (kind_of_path(path) == PathKind::other) refuse_not_regular(path, console);
}

ordered_json load_and_decide(const std::string& path, Console& console, LogChoice choice,
                             bool only_if_unfinished) {
  LogInspection found = inspect_log(path);
  switch (found.state) {
    case State::none:
      return fresh_log();
    case State::not_regular:
      refuse_not_regular(path, console);
    case State::unreadable:
      // Writing over a file that cannot be read could lose it.
      console.print_error(unreadable_text(path, found.reason));
      throw RunAborted(1);
    case State::other_shape:
      console.print_error(other_shape_text(path));
      throw RunAborted(1);
    case State::empty:
      console.print_error(STARTS_AFRESH);
      return fresh_log();
    case State::not_json: {
      // Whatever it is (a log cut by a crash, a file named by mistake), it is not destroyed.
      std::error_code error;
      auto kept = keep_aside(path, error);
      if (!kept) {
        console.print_error(fmt::format(
            "Logfile {} is not a resume log and could not be moved aside ({}); it is left as it "
            "is. Move it away or choose another --logfile.",
            path, error.message()));
        throw RunAborted(1);
      }
      console.print_error(STARTS_AFRESH);
      console.print_error(fmt::format("The unreadable file was kept as {}.", *kept));
      return fresh_log();
    }
    case State::log:
      break;
  }
  ordered_json& doc = found.doc;
  if (only_if_unfinished && found.unfinished_count() == 0) return doc;

  // Asked, the block is the question's own text (on the question stream); answered in advance,
  // it is a record of the run like any other line.
  const auto show = [&](std::string_view block_line) {
    if (choice == LogChoice::ask) {
      console.ask_line(block_line);
    } else {
      console.line(block_line);
    }
  };
  show(std::string(56, '-'));
  show(fmt::format(" LOG FILE EXISTS: {}  ({} rows already processed).", path,
                   doc[POSTED_SKUS].size()));
  show("\t r: run with existing logfile");
  show("\t d: delete logfile and process all items");
  show("\t x: exit");
  show(std::string(55, '-'));
  std::string answer;
  if (choice == LogChoice::ask) {
    // Only the ASCII letters "r" and "d" are answers; no other character lower-cases to them.
    answer = base::ascii_lower(console.prompt("What would you like to do?"));
  } else {
    answer = choice == LogChoice::continue_log ? "r" : choice == LogChoice::restart ? "d" : "x";
  }
  if (answer == "d") {
    console.print_success("Delete logfile and proceed with full upload.");
    return fresh_log();
  }
  if (answer == "r") {
    console.print_success(
        "Continue uploading using the logfile, previously uploaded items will not be processed.");
    return std::move(doc);
  }
  console.line("Exit script, no changes will be made to your data.");
  throw RunAborted(0);
}

}  // namespace morv::upload
