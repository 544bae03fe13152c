#include "upload/log_decision.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/run_aborted.h"
#include "base/text.h"
#include "upload/log_format.h"

namespace morv::upload {

using base::Console;
using base::RunAborted;
using nlohmann::ordered_json;

namespace {

[[noreturn]] void refuse_not_regular(const std::string& path, Console& console) {
  console.print_error(fmt::format("Logfile {} is not a regular file; choose another --logfile.",
                                  base::printable(path)));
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

// The whole file. A file that cannot be opened or read ends the run: writing over it blindly
// could lose it.
std::string read_log(const std::string& path, Console& console) {
  int error = 0;
  auto text = read_whole(path, error);
  if (text) return *text;
  if (error == ENODEV) refuse_not_regular(path, console);
  console.print_error(fmt::format("Could not read logfile {}: {}.", path, std::strerror(error)));
  throw RunAborted(1);
}

// Moves an unreadable log out of the way under a name of its own beside it; the new name, or
// nullopt with errno set.
std::optional<std::string> keep_aside(const std::string& path) {
  for (int n = 1; n < 1000; ++n) {
    std::string kept = path + ".unreadable" + (n == 1 ? "" : "." + std::to_string(n));
    struct stat st {};
    if (::lstat(kept.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), kept.c_str()) != 0) return std::nullopt;
    return kept;
  }
  errno = EEXIST;
  return std::nullopt;
}

}  // namespace

LogInspection inspect_log(const std::string& path) {
  LogInspection found;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return found;
  if (!S_ISREG(st.st_mode)) {
    found.state = LogInspection::State::not_regular;
    return found;
  }
  int error = 0;
  auto text = read_whole(path, error);
  if (!text) {
    found.state = LogInspection::State::unreadable;
    found.reason = std::strerror(error);
    return found;
  }
  ordered_json doc = ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded()) {
    found.state = text->empty() ? LogInspection::State::empty : LogInspection::State::not_json;
    return found;
  }
  if (nesting_depth(*text) > MAX_LOG_NESTING || !is_log_shape(doc)) {
    found.state = LogInspection::State::other_shape;
    return found;
  }
  found.state = LogInspection::State::log;
  for (const auto& sku : doc[POSTED_SKUS]) found.posted.insert(sku.get<std::string>());
  auto unfinished = doc.find(UNFINISHED);
  if (unfinished != doc.end()) found.unfinished = unfinished->size();
  return found;
}

void check_log_path(const std::string& path, Console& console) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_not_regular(path, console);
}

ordered_json load_and_decide(const std::string& path, Console& console, LogChoice choice) {
  struct stat st {};
  // Anything that hides the path (missing, unreachable folder) counts as no log; the first
  // write then reports what is wrong with the path.
  if (::stat(path.c_str(), &st) != 0) return fresh_log();
  if (!S_ISREG(st.st_mode)) refuse_not_regular(path, console);

  const std::string text = read_log(path, console);
  // The parser refuses text that is not valid UTF-8, so undecodable and non-JSON logs meet here.
  ordered_json doc = ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    if (text.empty()) {
      console.print_error("Could not read logfile, using empty log.");
      return fresh_log();
    }
    // Whatever it is (a log cut by a crash, a file named by mistake), it is not destroyed.
    auto kept = keep_aside(path);
    if (!kept) {
      console.print_error(fmt::format(
          "Logfile {} is not a resume log and could not be moved aside ({}); it is left as it "
          "is. Move it away or choose another --logfile.",
          path, std::strerror(errno)));
      throw RunAborted(1);
    }
    console.print_error("Could not read logfile, using empty log.");
    console.print_error(fmt::format("The unreadable file was kept as {}.", *kept));
    return fresh_log();
  }
  if (nesting_depth(text) > MAX_LOG_NESTING || !is_log_shape(doc)) {
    console.print_error(fmt::format(
        "Logfile {} is not a resume log (expected an object with a \"posted_skus\" list of "
        "texts); move it away or choose another --logfile.",
        path));
    throw RunAborted(1);
  }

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
    return doc;
  }
  console.line("Exit script, no changes will be made to your data.");
  throw RunAborted(0);
}

}  // namespace morv::upload
