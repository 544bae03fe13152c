#include "records/journal.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file_io.h"
#include "base/file_replacement.h"
#include "base/run_aborted.h"
#include "base/text.h"
#include "records/journal_lines.h"

namespace morv::records {
namespace {

using base::RunAborted;
using Json = nlohmann::ordered_json;

const char* action_name(JournalAction action) {
  switch (action) {
    case JournalAction::create:
      return "create";
    case JournalAction::remove:
      return "delete";
    case JournalAction::update:
      break;
  }
  return "update";
}

// One line as the file holds it: compact, ASCII only; text that is not UTF-8 (never sent: the
// input and the service's answers are) is written with U+FFFD rather than throw.
std::string line_of(const Json& object) {
  return object.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
}

// Flushes the folder holding `path`, so that a file created in it keeps its name after a power
// cut.
std::error_code sync_folder_of(const std::string& path) {
  return base::sync_folder(base::folder_of(base::resolve_links(path).value_or(path)));
}

bool is_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

std::optional<JournalHeader> header_of(const Json& line) {
  if (line.contains("sku") || !is_text(line, "server") || !is_text(line, "log") ||
      !is_text(line, "time")) {
    return std::nullopt;
  }
  auto run = line.find("run");
  if (run != line.end() && (!run->is_string() || run->get_ref<const std::string&>().empty())) {
    return std::nullopt;
  }
  return JournalHeader{line["server"].get<std::string>(), line["log"].get<std::string>(),
                       line["time"].get<std::string>(),
                       run != line.end() ? run->get<std::string>() : std::string()};
}

// The run an "undone" line names; nullopt for any other line.
std::optional<std::string> undone_of(const Json& line) {
  if (line.size() != 1 || !is_text(line, "undone")) return std::nullopt;
  return line["undone"].get<std::string>();
}

std::optional<JournalEntry> entry_of(const Json& line) {
  if (!is_text(line, "sku") || !is_text(line, "action")) return std::nullopt;
  const std::string& action = line["action"].get_ref<const std::string&>();
  auto id = line.find("id");
  auto usable = id != line.end() ? service::usable_id(*id) : std::nullopt;
  // Only a create goes out before the service gave an id.
  const bool awaiting_id = action == "create" && id != line.end() && id->is_null();
  auto before = line.find("before");
  auto after = line.find("after");
  if ((!usable && !awaiting_id) ||
      (action != "update" && action != "create" && action != "delete") || before == line.end() ||
      !before->is_object() || after == line.end() || !after->is_object()) {
    return std::nullopt;
  }
  JournalEntry entry{line["sku"].get<std::string>(), usable};
  entry.action = action == "create"   ? JournalAction::create
                 : action == "delete" ? JournalAction::remove
                                      : JournalAction::update;
  entry.refused = entry.action == JournalAction::create && line.value("refused", false) == true;
  entry.before = *before;
  entry.after = *after;
  entry.kiv_before = line.value("kiv_before", Json());
  entry.kiv_after = line.value("kiv_after", Json());
  return entry;
}

}  // namespace

// Random, so runs of one journal are told apart without reading it.
std::string new_run_id() {
  unsigned char bytes[4] = {0, 0, 0, 0};
  ssize_t got = -1;
  do {
    got = ::getrandom(bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    // No randomness to be had: the clock tells runs apart well enough.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(static_cast<unsigned long long>(now) >> (8 * i));
    }
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

JournalEntry create_entry(std::string sku, std::optional<service::ProductId> id,
                          const Json& post_data, const std::optional<Json>& kiv_document) {
  JournalEntry entry{std::move(sku), std::move(id), JournalAction::create};
  entry.after = post_data;
  if (kiv_document) entry.kiv_after = *kiv_document;
  return entry;
}

std::string default_journal_path(std::string_view log_path) {
  return std::string(log_path) + ".journal";
}

std::string utc_time(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

JournalWriter::JournalWriter(std::string path, std::string_view server, std::string_view log_path,
                             std::chrono::system_clock::time_point started, std::string run)
    : path_(std::move(path)), run_(run.empty() ? new_run_id() : std::move(run)) {
  struct stat st {};
  created_ = ::stat(path_.c_str(), &st) != 0;
  // Read and write: the last byte tells whether a killed run left its last line unfinished.
  fd_.reset(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd_) fail(errno);
  if (::fstat(fd_.get(), &st) != 0) fail(errno);
  if (!S_ISREG(st.st_mode)) {
    fd_.reset();
    throw RunAborted(1, fmt::format("Could not write journal {}: not a regular file.", path_));
  }
  // An undo of this journal (which locks it) and this run must not meet.
  if (const std::error_code error = base::lock_exclusive(fd_.get())) {
    fd_.reset();
    throw RunAborted(
        1,
        error.value() == EWOULDBLOCK
            ? fmt::format("Journal {} is in use by another run (an undo?); wait for it to end, "
                          "or choose another --journal.",
                          path_)
            : fmt::format("Could not lock journal {}: {}.", path_, std::strerror(error.value())));
  }
  std::string header = line_of(
      Json{{"run", run_}, {"server", server}, {"log", log_path}, {"time", utc_time(started)}});
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd_.get(), &last, 1, st.st_size - 1) != 1) {
    fail(errno ? errno : EIO);
  }
  if (last != '\n') header.insert(0, "\n");
  write_line(header);
}

JournalWriter::~JournalWriter() { close(); }

std::string entry_line(const JournalEntry& entry) {
  Json line{{"sku", entry.sku},
            {"id", entry.id ? Json(*entry.id) : Json()},
            {"action", action_name(entry.action)},
            {"before", entry.before},
            {"after", entry.after},
            {"kiv_before", entry.kiv_before},
            {"kiv_after", entry.kiv_after}};
  if (entry.refused) line["refused"] = true;
  std::string text = line_of(line);
  text.pop_back();
  return text;
}

std::optional<JournalEntry> entry_of_line(const Json& line) { return entry_of(line); }

void JournalWriter::add(const JournalEntry& entry) {
  write_line(entry_line(entry) + "\n", entry.sku);
}

void JournalWriter::write_line(const std::string& line, std::string_view sku) {
  if (!fd_) throw std::logic_error("write to a closed journal");
  // The reader takes no longer line, so none is written: the change would have no way back.
  if (line.size() > MAX_JOURNAL_LINE + 1) {
    throw RunAborted(
        1, fmt::format("Could not write journal {}: the change of SKU {} takes a line of {} MiB, "
                       "longer than the {} MiB a journal line may be; nothing was sent for it.",
                       path_, base::printable(sku), (line.size() + (1u << 20) - 1) >> 20,
                       MAX_JOURNAL_LINE >> 20));
  }
  // One write(2) a line; a short write (disk full) goes on with the rest or fails.
  if (const std::error_code error = base::write_all(fd_.get(), line)) fail(error.value());
  unsynced_ = true;
}

void JournalWriter::sync() {
  if (!fd_ || !unsynced_) return;
  if (::fdatasync(fd_.get()) != 0) fail(errno);
  ++syncs_;
  unsynced_ = false;
  if (created_) {
    if (const std::error_code error = sync_folder_of(path_)) fail(error.value());
    created_ = false;
  }
}

void JournalWriter::close() {
  if (!fd_) return;
  if (unsynced_ && ::fdatasync(fd_.get()) == 0) ++syncs_;
  if (created_) (void)sync_folder_of(path_);
  fd_.reset();
}

void JournalWriter::fail(int error) {
  fd_.reset();
  throw RunAborted(1, fmt::format("Could not write journal {}: {}.", path_, std::strerror(error)));
}

JournalContents read_journal(const std::string& path) {
  auto fail = [&](const std::string& reason) {
    throw RunAborted(1, fmt::format("Could not read journal {}: {}.", path, reason));
  };
  // Non-blocking: a FIFO put there is refused, never waited for.
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("not a regular file");

  // A line at a time, parsed as it is read: the file is never held whole.
  JournalLineReader lines(fd.get());
  JournalContents contents;
  JournalLine line;
  // A line that is not JSON: cut by a kill when the next line is a header (a later run started on
  // a fresh line after it), else a fault.
  std::optional<std::size_t> unparsed;
  while (lines.next(line)) {
    if (line.too_long) {
      fail(fmt::format("line {} is longer than {} MiB, more than a journal line may be",
                       line.number, MAX_JOURNAL_LINE >> 20));
    }
    // What follows the last line break was cut by a kill.
    if (!line.complete) {
      ++contents.torn_lines;
      break;
    }
    std::optional<JournalHeader> header =
        line.document.is_object() ? header_of(line.document) : std::nullopt;
    if (unparsed) {
      if (!header) fail(fmt::format("line {} is not a header or a change line", *unparsed));
      ++contents.torn_lines;
      unparsed.reset();
    }
    if (line.empty) continue;
    if (header) {
      JournalRun run;
      run.id = header->run.empty() ? fmt::format("#{}", contents.runs.size() + 1) : header->run;
      run.header = std::move(*header);
      contents.runs.push_back(std::move(run));
      continue;
    }
    const Json& document = line.document;
    if (document.is_object()) {
      if (auto entry = entry_of(document); entry && !contents.runs.empty()) {
        contents.runs.back().entries.push_back(std::move(*entry));
        continue;
      }
      if (document.size() == 3 && is_text(document, "recreated")) continue;  // a note of an undo
      if (auto undone = undone_of(document)) {
        for (JournalRun& run : contents.runs) {
          if (run.id == *undone) run.undone = true;
        }
        continue;
      }
    }
    if (document.is_discarded()) {
      unparsed = line.number;
      continue;
    }
    fail(fmt::format("line {} is not a header or a change line", line.number));
  }
  if (lines.error() != 0) fail(std::strerror(lines.error()));
  if (unparsed) fail(fmt::format("line {} is not a header or a change line", *unparsed));
  return contents;
}

namespace {

// Appends `object` as a line of its own to the journal at `path`, made durable.
void append_line(const std::string& path, const Json& object) {
  auto fail = [&](int error) {
    throw RunAborted(1, fmt::format("Could not write journal {}: {}.", path, std::strerror(error)));
  };
  const base::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd) fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno);
  std::string line = line_of(object);
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) fail(errno ? errno : EIO);
  if (last != '\n') line.insert(0, "\n");
  if (const std::error_code error = base::write_all(fd.get(), line)) fail(error.value());
  if (::fdatasync(fd.get()) != 0) fail(errno);
}

}  // namespace

void mark_undone(const std::string& path, const std::string& run) {
  append_line(path, Json{{"undone", run}});
}

void mark_recreated(const std::string& path, const std::string& run, const std::string& sku,
                    const service::ProductId& id) {
  append_line(path, Json{{"recreated", sku}, {"id", id}, {"run", run}});
}

}  // namespace morv::records
