#pragma once

#include <sys/types.h>

#include <string>
#include <system_error>

#include "base/fd.h"
#include "base/file_replacement.h"

namespace morv::records {

// One run per resume log: an exclusive lock (flock) on the log's file, held until the process
// ends, whatever path (link, relative path, hard link) another run takes to it; the system
// frees it when the process dies, even by SIGKILL. A log that does not exist yet is not locked
// (it is created only at its first write, and no other file is made for the lock): its first
// write locks the new file before it takes the log's name and never replaces a log that
// another run created meanwhile. A lock stays with the file it was taken on, so every
// replacement of the log goes through commit(), which carries it over to the new file. Holding
// the lock (from the constructor, or from a commit), it removes the temporaries of the log that
// a killed run left (base::remove_stale_temporaries): a live one is locked by its writer.
class LogLock {
 public:
  // Locks the file `path` leads to (links followed), when there is a regular file there.
  // RunAborted(1) saying why when the links cannot be followed (a loop), when another process
  // holds the log (naming it when the system tells), or when the file cannot be locked.
  // Nothing there, or something a run refuses later anyway (a folder, a device, a file that
  // cannot be read), is left unlocked.
  explicit LogLock(std::string path);
  ~LogLock();  // releases the lock
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

  // The path as given, and the file it leads to once its links are followed.
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // Whether a file is locked; its descriptor (readable), or -1.
  bool held() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // Whether `fd` is open on the locked file.
  bool is_locked_file(int fd) const;

  // Makes `file` (started on target(), written) the log, the lock with it: the temporary is
  // locked, then renamed over the locked log, or, when no log was locked, put in place only
  // while no file is there; afterwards the path must lead to it. A replacement in place must be
  // of the locked file. A file another run put there meanwhile, or one that took the path while
  // this was written: RunAborted(1) saying so. Other failures: the system's error (the caller
  // reports it), the log as it was.
  [[nodiscard]] std::error_code commit(base::FileReplacement& file);

 private:
  [[noreturn]] void refuse_in_use(dev_t device, ino_t inode) const;
  [[noreturn]] void refuse_replaced() const;
  // A log that came at the path while this run started without one.
  [[noreturn]] void refuse_newcomer() const;

  std::string path_;
  std::string target_;
  base::Fd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace morv::records
