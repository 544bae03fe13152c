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

#include "base/file_replacement.h"
#include "base/run_aborted.h"

namespace morv::upload {

using base::RunAborted;
using nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds SYNC_INTERVAL{1};

// The file text of a normalized document; `array_end` gets the offset of the closing bracket of
// "posted_skus" and `middle` the bytes of the members between it and "unfinished".
std::string lay_out(const ordered_json& doc, std::uint64_t& array_end, std::string& middle) {
  std::string text = "{";
  bool after_array = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string member = (it == doc.begin() ? "" : ", ") + serialize_value(it.key()) + ": " +
                         serialize_value(it.value());
    if (after_array && it.key() != UNFINISHED) middle += member;
    text += member;
    if (it.key() == POSTED_SKUS) {
      array_end = text.size() - 1;
      after_array = true;
    }
  }
  return text + "}";
}

}  // namespace

ResumeLog::ResumeLog(std::string path, ordered_json log_data, base::Console& console)
    : path_(std::move(path)), data_(normalized_log(std::move(log_data))), console_(console) {
  auto skus = data_.find(POSTED_SKUS);
  if (skus == data_.end() || !skus->is_array()) {
    throw std::logic_error("resume log document without a \"posted_skus\" array");
  }
  const std::string text = lay_out(data_, array_end_, middle_);
  console_.vlog(fmt::format("writing log_data ({}) to the logfile ", skus->size()));
  open_and_write(text);
  console_.vlog("log_data saved");
  last_tail_ = text.substr(array_end_);
  file_end_ = text.size();
  last_sync_ = console_.steady_now();
}

ResumeLog::~ResumeLog() { close(); }

void ResumeLog::open_and_write(const std::string& text) {
  // A link loop leaves the path itself to be replaced, the link with it.
  const std::string target = base::resolve_links(path_).value_or(path_);
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail_write(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    console_.print_error(fmt::format("Could not write logfile {}: not a regular file.", path_));
    throw RunAborted(1);
  }

  // A new file beside the old one, complete and on disk before it takes the old one's name:
  // a kill at any moment leaves the path with one whole document or the other.
  base::FileReplacement file;
  std::error_code error = exists ? file.start(target, st.st_mode & 07777) : file.start(target);
  if (error) {
    const int refused = error.value();
    if (!exists || (refused != EACCES && refused != EPERM && refused != EROFS)) {
      fail_write(refused);
    }
    // The folder refuses new files but the log itself may be writable.
    console_.print_error(fmt::format(
        "The folder of logfile {} is not writable; the log is rewritten in place.", path_));
    error = file.start_in_place(target);
  }
  if (!error) error = file.write(text);
  if (!error) error = file.commit();
  if (error) fail_write(error.value());
  bytes_written_ += text.size();
  fd_ = file.release();
}

std::string ResumeLog::tail() const {
  std::string tail = "]" + middle_;
  auto unfinished = data_.find(UNFINISHED);
  if (unfinished != data_.end()) {
    tail += ", " + serialize_value(UNFINISHED) + ": " + serialize_value(*unfinished);
  }
  return tail + "}";
}

void ResumeLog::begin(std::string_view sku) {
  if (fd_ < 0) throw std::logic_error("begin on a closed resume log");
  // Made on the document, written, and taken back if the write fails.
  ordered_json& unfinished = data_[UNFINISHED];
  const std::string key(sku);
  const bool had = unfinished.contains(key);
  ordered_json before = had ? unfinished[key] : ordered_json();
  unfinished[key] = nullptr;
  try {
    write_tail(tail());
  } catch (...) {
    if (had) {
      unfinished[key] = before;
    } else {
      unfinished.erase(key);
    }
    data_ = normalized_log(std::move(data_));
    throw;
  }
}

void ResumeLog::created(std::string_view sku, const std::optional<service::ProductId>& pending_id) {
  if (fd_ < 0) throw std::logic_error("record on a closed resume log");
  const std::string key(sku);
  std::string piece = data_[POSTED_SKUS].empty() ? "" : ", ";
  piece += serialize_value(key);
  const std::size_t inserted = piece.size();

  // "unfinished" changes only when the product stands in it or still has something pending;
  // a plain record leaves it alone.
  auto member = data_.find(UNFINISHED);
  const bool listed = member != data_.end() && member->contains(key);
  std::optional<ordered_json> before;
  if (listed || pending_id) {
    before = member != data_.end() ? *member : ordered_json::object();
    if (!pending_id) {
      member->erase(key);
    } else {
      data_[UNFINISHED][key] = *pending_id;
    }
    data_ = normalized_log(std::move(data_));
  }
  try {
    write_tail(piece + tail());
  } catch (...) {
    if (before) {
      data_[UNFINISHED] = *before;
      data_ = normalized_log(std::move(data_));
    }
    throw;
  }
  data_[POSTED_SKUS].push_back(key);
  array_end_ += inserted;
  last_tail_.erase(0, inserted);
}

void ResumeLog::settle(std::string_view sku) {
  if (fd_ < 0) throw std::logic_error("settle on a closed resume log");
  auto unfinished = data_.find(UNFINISHED);
  const std::string key(sku);
  if (unfinished == data_.end() || !unfinished->contains(key)) return;
  ordered_json before = (*unfinished)[key];
  unfinished->erase(key);
  data_ = normalized_log(std::move(data_));
  try {
    write_tail(tail());
  } catch (...) {
    data_[UNFINISHED][key] = before;
    throw;
  }
}

void ResumeLog::write_tail(const std::string& piece) {
  std::string bytes = piece;
  const std::uint64_t end = array_end_ + bytes.size();
  // Shorter than the last write: spaces cover the rest, so no stale byte follows the brace.
  if (end < file_end_) bytes.append(static_cast<std::size_t>(file_end_ - end), ' ');
  if (!write_at(array_end_, bytes)) {
    const int error = errno;
    // The previous bytes need no new space, so this works where the longer write failed.
    std::string previous = last_tail_;
    previous.append(static_cast<std::size_t>(file_end_ - array_end_ - last_tail_.size()), ' ');
    if (write_at(array_end_, previous) && ::ftruncate(fd_, static_cast<off_t>(file_end_)) != 0) {
      // Nothing more to undo: the write's own failure is the one reported.
    }
    fail_write(error);
  }
  file_end_ = std::max(file_end_, end);
  last_tail_ = piece;
  sync_if_due();
}

void ResumeLog::sync_if_due() {
  unsynced_ = true;
  const auto now = console_.steady_now();
  // Checked only when a write happens; after the last one, close() does the pending sync.
  if (now - last_sync_ < SYNC_INTERVAL) return;
  if (::fdatasync(fd_) == 0) ++syncs_;
  last_sync_ = now;
  unsynced_ = false;
}

void ResumeLog::close() {
  if (fd_ < 0) return;
  const std::uint64_t exact = array_end_ + last_tail_.size();
  // Padding is valid JSON whitespace, so a failed truncation still leaves a readable document.
  if (file_end_ > exact && ::ftruncate(fd_, static_cast<off_t>(exact)) == 0) {
    file_end_ = exact;
    unsynced_ = true;
  }
  if (unsynced_ && ::fdatasync(fd_) == 0) ++syncs_;
  ::close(fd_);
  fd_ = -1;
}

// Continues after partial writes. On false, errno holds the reason, which write_tail() reads.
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

void ResumeLog::fail_write(int error) {
  // With the descriptor closed and reset, later records throw logic_error and close() does
  // nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  console_.print_error(fmt::format("Could not write logfile {}: {}.", path_, std::strerror(error)));
  throw RunAborted(1);
}

}  // namespace morv::upload
