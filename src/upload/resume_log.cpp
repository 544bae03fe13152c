#include "upload/resume_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/run_aborted.h"
#include "base/text.h"

namespace morv::upload {
using base::Console;
using base::RunAborted;

namespace {

using nlohmann::ordered_json;

constexpr const char* POSTED_SKUS = "posted_skus";
// The serializer recurses; a deeper document in a log is refused before it can exhaust the stack.
constexpr std::size_t MAX_NESTING = 200;

std::string escape_text(std::string_view text) {
  return ordered_json(std::string(text))
      .dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

void append_value(std::string& out, const ordered_json& value) {
  if (value.is_object()) {
    out += '{';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      out += escape_text(it.key());
      out += ": ";
      append_value(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it != value.begin()) out += ", ";
      append_value(out, *it);
    }
    out += ']';
  } else {
    out += value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  }
}

// The file text, and where the closing bracket of the top-level "posted_skus" array sits in it
// (npos when there is no such array).
struct Layout {
  std::string text;
  std::size_t array_end = std::string::npos;
};

Layout lay_out(const ordered_json& log_data) {
  Layout layout;
  if (!log_data.is_object()) {
    append_value(layout.text, log_data);
    return layout;
  }
  layout.text += '{';
  for (auto it = log_data.begin(); it != log_data.end(); ++it) {
    if (it != log_data.begin()) layout.text += ", ";
    layout.text += escape_text(it.key());
    layout.text += ": ";
    append_value(layout.text, it.value());
    if (it.key() == POSTED_SKUS && it.value().is_array()) layout.array_end = layout.text.size() - 1;
  }
  layout.text += '}';
  return layout;
}

// Deepest bracket nesting of a JSON text, strings skipped.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool is_log_shape(const ordered_json& doc) {
  if (!doc.is_object()) return false;
  auto skus = doc.find(POSTED_SKUS);
  if (skus == doc.end() || !skus->is_array()) return false;
  for (const auto& sku : *skus) {
    if (!sku.is_string()) return false;
  }
  return true;
}

// The whole file, or nullopt when it is not a regular file (a device such as /dev/full never
// ends). A file that cannot be opened or read ends the run: writing over it blindly could lose it.
std::optional<std::string> read_regular_file(const std::string& path, Console& console) {
  auto fail = [&](int error) {
    console.print_error(fmt::format("Could not read logfile {}: {}.", path, std::strerror(error)));
    throw RunAborted(1);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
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
      int error = errno;
      ::close(fd);
      fail(error);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(filled);
  return text;
}

}  // namespace

std::string serialize_log(const ordered_json& log_data) { return lay_out(log_data).text; }

ordered_json fresh_log() { return ordered_json{{POSTED_SKUS, ordered_json::array()}}; }

ordered_json load_and_decide(const std::string& path, Console& console) {
  struct stat st {};
  // Anything that hides the path (missing, unreachable folder) counts as no log; the first
  // write then reports what is wrong with the path.
  if (::stat(path.c_str(), &st) != 0) return fresh_log();

  std::optional<std::string> text;
  if (S_ISREG(st.st_mode)) text = read_regular_file(path, console);
  ordered_json doc;
  // The parser refuses text that is not valid UTF-8, so undecodable and non-JSON logs meet here.
  if (text) doc = ordered_json::parse(*text, nullptr, false);
  if (!text || doc.is_discarded()) {
    console.print_error("Could not read logfile, using empty log.");
    return fresh_log();
  }
  if (nesting_depth(*text) > MAX_NESTING || !is_log_shape(doc)) {
    console.print_error(fmt::format(
        "Logfile {} is not a resume log (expected an object with a \"posted_skus\" list of "
        "texts); move it away or choose another --logfile.",
        path));
    throw RunAborted(1);
  }

  console.line(std::string(56, '-'));
  console.line(fmt::format(" LOG FILE EXISTS: {}  ({} rows already processed).", path,
                           doc[POSTED_SKUS].size()));
  console.line("\t r: run with existing logfile");
  console.line("\t d: delete logfile and process all items");
  console.line("\t x: exit");
  console.line(std::string(55, '-'));
  // Only the ASCII letters "r" and "d" are answers; no other character lower-cases to them.
  const std::string answer = base::ascii_lower(console.prompt("What would you like to do?"));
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

ResumeLog::ResumeLog(std::string path, ordered_json log_data, Console& console)
    : path_(std::move(path)), data_(std::move(log_data)), console_(console) {
  Layout layout = lay_out(data_);
  if (layout.array_end == std::string::npos) {
    throw std::logic_error("resume log document without a \"posted_skus\" array");
  }
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) fail_write(errno);
  console_.vlog(fmt::format("writing log_data ({}) to the logfile ", data_[POSTED_SKUS].size()));
  if (!write_at(0, layout.text)) fail_write(errno);
  console_.vlog("log_data saved");
  array_end_ = layout.array_end;
  tail_ = layout.text.substr(layout.array_end);
}

ResumeLog::~ResumeLog() { close(); }

void ResumeLog::record(std::string_view sku) {
  if (fd_ < 0) throw std::logic_error("record on a closed resume log");
  ordered_json& skus = data_[POSTED_SKUS];
  // The document only grows, so writing from the old closing bracket on gives the same bytes
  // as a full rewrite without cutting the file.
  std::string piece = skus.empty() ? "" : ", ";
  piece += escape_text(sku);
  const std::size_t inserted = piece.size();
  piece += tail_;
  if (!write_at(array_end_, piece)) {
    const int error = errno;
    restore_previous();
    fail_write(error);
  }
  skus.push_back(std::string(sku));
  array_end_ += inserted;
}

void ResumeLog::close() {
  if (fd_ >= 0) {
    ::close(fd_);  // every byte already went through pwrite; nothing is buffered here
    fd_ = -1;
  }
}

bool ResumeLog::write_at(std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes_written_ += static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ResumeLog::restore_previous() {
  // The old bytes need no new space, so this works where the longer write failed.
  return write_at(array_end_, tail_) &&
         ::ftruncate(fd_, static_cast<off_t>(array_end_ + tail_.size())) == 0;
}

void ResumeLog::fail_write(int error) {
  close();
  console_.print_error(fmt::format("Could not write logfile {}: {}.", path_, std::strerror(error)));
  throw RunAborted(1);
}

}  // namespace morv::upload
