#include "records/resume_log.h"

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
#include <vector>

#include "base/file_io.h"
#include "base/run_aborted.h"

namespace morv::records {

using base::RunAborted;
using nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds SYNC_INTERVAL{1};
constexpr std::size_t COPY_BLOCK = std::size_t{1} << 20;

}  // namespace

ResumeLog::ResumeLog(std::string path, const LogContents& contents, std::string server,
                     Screen& screen, LogLock* lock)
    : path_(std::move(path)),
      server_text_(", " + serialize_value(SERVER) + ": " + serialize_value(server)),
      screen_(screen),
      lock_(lock),
      posted_count_(contents.posted_count),
      entries_(ordered_json::object()) {
  auto skus = contents.skeleton.find(POSTED_SKUS);
  if (skus == contents.skeleton.end() || !skus->is_array()) {
    throw std::logic_error("resume log document without a \"posted_skus\" array");
  }
  target_ = lock_ != nullptr ? lock_->target() : base::resolve_links(path_).value_or(path_);
  const ordered_json normal = normalized_log(contents.skeleton, server);
  // The bytes before the first entry, and the members that stay between the array and
  // "unfinished"; "server" is written from server_text_.
  std::string start = "{";
  bool after_array = false;
  for (auto it = normal.begin(); it != normal.end(); ++it) {
    const std::string member = serialize_value(it.key()) + ": ";
    if (it.key() == POSTED_SKUS) {
      start += member + "[";
      after_array = true;
    } else if (!after_array) {
      start += member + serialize_value(it.value()) + ", ";
    } else if (it.key() == UNFINISHED) {
      for (auto entry = it->begin(); entry != it->end(); ++entry) {
        entries_.set(entry.key(), entry.value());
      }
    } else if (it.key() != SERVER) {
      middle_ += ", " + member + serialize_value(it.value());
    }
  }
  build_tail(last_tail_);
  // The trace tells of the log's first write the same way when the file holds those bytes
  // already and is left as it is.
  screen_.trace(fmt::format("writing log_data ({}) to the logfile ", posted_count_));
  if (!(contents.canonical && normal == contents.skeleton && open_as_it_is(contents))) {
    write_whole(start, contents);
  }
  screen_.trace("log_data saved");
  last_sync_ = screen_.steady_now();
}

ResumeLog::ResumeLog(std::string path, const ordered_json& document, std::string server,
                     Screen& screen)
    : ResumeLog(std::move(path), contents_of(document), std::move(server), screen) {}

ResumeLog::~ResumeLog() { close(); }

bool ResumeLog::open_as_it_is(const LogContents& contents) {
  base::Fd fd(::open(target_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != contents.file_size ||
      (lock_ != nullptr && lock_->held() && !lock_->is_locked_file(fd.get()))) {
    return false;
  }
  fd_ = std::move(fd);
  array_end_ = contents.entries_end;
  file_end_ = contents.file_size;
  return true;
}

void ResumeLog::write_whole(const std::string& start, const LogContents& contents) {
  struct stat st {};
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail_write(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    throw RunAborted(1, fmt::format("Could not write logfile {}: not a regular file.", path_));
  }

  // A new file beside the old one, complete and on disk before it takes the old one's name:
  // a kill at any moment leaves the path with one whole document or the other.
  base::FileReplacement file;
  std::error_code error = exists ? file.start(target_, st.st_mode & 07777) : file.start(target_);
  if (error) {
    const int refused = error.value();
    if (!exists || (refused != EACCES && refused != EPERM && refused != EROFS)) {
      fail_write(refused);
    }
    // The folder refuses new files but the log itself may be writable.
    screen_.error(fmt::format(
        "The folder of logfile {} is not writable; the log is rewritten in place.", path_));
    error = file.start_in_place(target_);
  }
  if (!error) error = file.write(start);
  if (!error) error = copy_entries(contents, file);
  if (!error) error = file.write(last_tail_);
  if (!error) error = lock_ != nullptr ? lock_->commit(file) : file.commit();
  if (error) fail_write(error.value());
  bytes_written_ += file.size();
  file_end_ = file.size();
  array_end_ = file_end_ - last_tail_.size();
  fd_ = file.release();
}

std::error_code ResumeLog::copy_entries(const LogContents& contents, base::FileReplacement& file) {
  if (!contents.entries_in_file) {
    std::error_code error;
    contents.write_entries([&](std::string_view piece) { return !(error = file.write(piece)); });
    return error;
  }
  // The entries stay in the file they were read from (the locked one), and are copied from
  // there a block at a time: a big log is never held whole.
  const bool locked = lock_ != nullptr && lock_->held();
  base::Fd opened;
  if (!locked) opened.reset(::open(target_.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = locked ? lock_->fd() : opened.get();
  if (fd < 0) return {errno, std::generic_category()};
  std::vector<char> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(COPY_BLOCK, contents.entries_end)));
  std::error_code error;
  for (std::uint64_t at = contents.entries_begin; at < contents.entries_end && !error;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), contents.entries_end - at));
    const ssize_t n = base::pread_some(fd, block.data(), want, at);
    if (n <= 0) {
      error = {n < 0 ? errno : EIO, std::generic_category()};
      break;
    }
    error = file.write(std::string_view(block.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return error;
}

void ResumeLog::build_tail(std::string& out) const {
  out += ']';
  out += middle_;
  if (!entries_.empty()) {
    out += R"(, "unfinished": )";
    entries_.append_text(out);
    out += server_text_;
  }
  out += '}';
}

void ResumeLog::begin(std::string_view sku) {
  if (!fd_) throw std::logic_error("begin on a closed resume log");
  // Made on the entries, written, and taken back if the write fails.
  std::optional<ordered_json> before;
  if (const ordered_json* had = entries_.find(sku)) before = *had;
  entries_.set(sku, nullptr);
  next_tail_.clear();
  build_tail(next_tail_);
  try {
    write_tail(next_tail_);
  } catch (...) {
    if (before) {
      entries_.set(sku, *before);
    } else {
      entries_.erase(sku);
    }
    throw;
  }
}

void ResumeLog::created(std::string_view sku, const std::optional<service::ProductId>& pending_id) {
  if (!fd_) throw std::logic_error("record on a closed resume log");
  next_tail_ = posted_count_ == 0 ? "" : ", ";
  next_tail_ += serialize_value(std::string(sku));
  const std::size_t inserted = next_tail_.size();

  // "unfinished" changes only when the product stands in it or still has something pending;
  // a plain record leaves it alone.
  std::optional<ordered_json> before;
  if (const ordered_json* listed = entries_.find(sku)) before = *listed;
  if (pending_id) {
    entries_.set(sku, ordered_json(*pending_id));
  } else if (before) {
    entries_.erase(sku);
  }
  build_tail(next_tail_);
  try {
    write_tail(next_tail_, inserted);
  } catch (...) {
    if (before) {
      entries_.set(sku, *before);
    } else if (pending_id) {
      entries_.erase(sku);
    }
    throw;
  }
  ++posted_count_;
}

void ResumeLog::settle(std::string_view sku) {
  if (!fd_) throw std::logic_error("settle on a closed resume log");
  const ordered_json* listed = entries_.find(sku);
  if (listed == nullptr) return;
  const ordered_json before = *listed;
  entries_.erase(sku);
  next_tail_.clear();
  build_tail(next_tail_);
  try {
    write_tail(next_tail_);
  } catch (...) {
    entries_.set(sku, before);
    throw;
  }
}

void ResumeLog::write_tail(std::string& bytes, std::size_t inserted) {
  // Only what differs from the last write is written: the bytes before it are in the file.
  const std::size_t common = std::min(bytes.size(), last_tail_.size());
  const std::size_t same = static_cast<std::size_t>(
      std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(common),
                    last_tail_.begin())
          .first -
      bytes.begin());
  const std::size_t length = bytes.size();
  // Shorter than the last write: spaces cover the rest, so no stale byte follows the brace.
  if (length < last_tail_.size()) bytes.append(last_tail_.size() - length, ' ');
  const std::error_code error =
      same == bytes.size() ? std::error_code()
                           : write_at(array_end_ + same, std::string_view(bytes).substr(same));
  bytes.resize(length);
  if (error) {
    // The previous bytes need no new space, so this works where the longer write failed.
    std::string previous = last_tail_.substr(same);
    previous.append(static_cast<std::size_t>(file_end_ - array_end_ - last_tail_.size()), ' ');
    if (!write_at(array_end_ + same, previous) &&
        ::ftruncate(fd_.get(), static_cast<off_t>(file_end_)) != 0) {
      // Nothing more to undo: the write's own failure is the one reported.
    }
    fail_write(error.value());
  }
  file_end_ = std::max<std::uint64_t>(file_end_, array_end_ + length);
  array_end_ += inserted;
  last_tail_.assign(bytes, inserted, std::string::npos);
  sync_if_due();
}

void ResumeLog::sync_if_due() {
  unsynced_ = true;
  const auto now = screen_.steady_now();
  if (now - last_sync_ < SYNC_INTERVAL) return;
  if (::fdatasync(fd_.get()) == 0) ++syncs_;
  last_sync_ = now;
  unsynced_ = false;
}

void ResumeLog::close() {
  if (!fd_) return;
  const std::uint64_t exact = array_end_ + last_tail_.size();
  if (file_end_ > exact && ::ftruncate(fd_.get(), static_cast<off_t>(exact)) == 0) {
    file_end_ = exact;
    unsynced_ = true;
  }
  if (unsynced_ && ::fdatasync(fd_.get()) == 0) ++syncs_;
  fd_.reset();
}

std::error_code ResumeLog::write_at(std::uint64_t offset, std::string_view bytes) {
  std::size_t written = 0;
  const std::error_code error = base::pwrite_all(fd_.get(), bytes, offset, &written);
  bytes_written_ += written;
  return error;
}

void ResumeLog::fail_write(int error) {
  fd_.reset();
  throw RunAborted(1, fmt::format("Could not write logfile {}: {}.", path_, std::strerror(error)));
}

}  // namespace morv::records
