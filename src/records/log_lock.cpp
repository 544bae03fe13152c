#include "records/log_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/file_io.h"
#include "base/run_aborted.h"
#include "base/text.h"

namespace morv::records {

using base::RunAborted;

namespace {

// How often a log replaced between its opening and its locking is tried again.
constexpr int ATTEMPTS = 100;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The process holding a flock on the file, from /proc/locks ("1: FLOCK ADVISORY WRITE 1234
// 08:01:5678 0 EOF": the device in hex, the inode in decimal). A file system that reports
// another device there than stat() does (an overlay) is matched by the inode alone, when only
// one lock is on such an inode. nullopt when the system does not tell.
std::optional<long> holder_of(dev_t device, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  std::optional<long> exact, by_inode;
  int inode_matches = 0;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, type, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> type)) continue;
    if (type == "->" && !(fields >> type)) continue;  // a process waiting for the lock
    if (type != "FLOCK" || !(fields >> mode >> access >> pid >> where) || pid <= 0) continue;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long long inode_number = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode_number) !=
            3 ||
        inode_number != static_cast<unsigned long long>(inode)) {
      continue;
    }
    if (major_number == major(device) && minor_number == minor(device)) exact = pid;
    ++inode_matches;
    by_inode = pid;
  }
  if (exact) return exact;
  return inode_matches == 1 ? by_inode : std::nullopt;
}

}  // namespace

LogLock::LogLock(std::string path) : path_(std::move(path)) {
  auto resolved = base::resolve_links(path_);
  if (!resolved) {
    throw RunAborted(
        1, fmt::format("Logfile {} is a symbolic link that leads nowhere: its links form a loop "
                       "(or a chain too long to follow). Choose another --logfile.",
                       base::printable(path_)));
  }
  target_ = std::move(*resolved);
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    // O_NONBLOCK: a FIFO put there must not hang the run.
    base::Fd fd(::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    if (const std::error_code error = base::lock_exclusive(fd.get())) {
      fd.reset();
      if (error.value() == EWOULDBLOCK) refuse_in_use(opened.st_dev, opened.st_ino);
      throw RunAborted(1, fmt::format("Could not lock logfile {}: {}.", base::printable(path_),
                                      std::strerror(error.value())));
    }
    // Another run may have put a new log in place between the open and the lock: the lock
    // counts only on the file the path leads to now.
    struct stat there {};
    if (::stat(target_.c_str(), &there) == 0 && same_file(there, opened)) {
      fd_ = std::move(fd);
      device_ = opened.st_dev;
      inode_ = opened.st_ino;
      // No other run writes this log now: a temporary of it that nobody holds was left by a kill.
      base::remove_stale_temporaries(target_);
      return;
    }
  }
  throw RunAborted(1, fmt::format("Could not lock logfile {}: it is replaced again and again.",
                                  base::printable(path_)));
}

LogLock::~LogLock() = default;

bool LogLock::is_locked_file(int fd) const {
  struct stat st {};
  return held() && ::fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

std::error_code LogLock::commit(base::FileReplacement& file) {
  if (file.temporary().empty()) {
    // In place: the file keeps its name and its lock.
    if (held() && !is_locked_file(file.fd())) refuse_replaced();
    return file.commit();
  }
  // A file nobody else has opened yet: the lock cannot be refused.
  if (const std::error_code error = base::lock_exclusive(file.fd())) return error;
  std::error_code error = held() ? file.commit() : file.commit_new();
  if (error == std::errc::file_exists && !held()) refuse_newcomer();
  if (error) return error;
  struct stat written {
  }, there{};
  if (::fstat(file.fd(), &written) != 0 || ::stat(target_.c_str(), &there) != 0 ||
      !same_file(written, there)) {
    refuse_replaced();
  }
  // The lock now lives on the new file; the old one, unlinked by the rename, lets it go.
  base::Fd kept(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  if (!kept) return {errno, std::generic_category()};
  fd_ = std::move(kept);
  device_ = written.st_dev;
  inode_ = written.st_ino;
  // A log made now (none was there to lock) may have had a first write that a kill cut.
  base::remove_stale_temporaries(target_);
  return {};
}

void LogLock::refuse_in_use(dev_t device, ino_t inode) const {
  const auto holder = holder_of(device, inode);
  throw RunAborted(
      1,
      fmt::format(
          "Logfile {} is in use by another run{}; wait for it to end, or choose another --logfile.",
          base::printable(path_), holder ? fmt::format(" (process {})", *holder) : ""));
}

void LogLock::refuse_replaced() const {
  throw RunAborted(
      1, fmt::format("Logfile {} was replaced by another program while this run wrote it; nothing "
                     "more is sent. Make sure no other program writes it, then run the command "
                     "again.",
                     base::printable(path_)));
}

void LogLock::refuse_newcomer() const {
  base::Fd fd(::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
      base::lock_exclusive(fd.get()).value() == EWOULDBLOCK) {
    fd.reset();
    refuse_in_use(st.st_dev, st.st_ino);
  }
  fd.reset();
  throw RunAborted(
      1, fmt::format("Logfile {} was created by another run while this one started; nothing was "
                     "sent. Run the command again to continue it, or choose another --logfile.",
                     base::printable(path_)));
}

}  // namespace morv::records
