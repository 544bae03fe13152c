#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.h"

namespace morv::base {

// The file `path` names once its symbolic links are followed one by one (the file at the end
// need not exist; a relative link is read from the link's folder). Replacing that file rather
// than `path` keeps a link a link. std::nullopt when the links cannot be followed to an end: they
// form a loop (or a chain longer than the system follows).
std::optional<std::string> resolve_links(const std::string& path);

// The permission bits a file created with mode 0666 gets: 0666 less the process's umask.
mode_t new_file_mode();

// Whether `name` (a file name, no folder) is one that FileReplacement::start() may give the
// temporary of a target named `target_name`: "." + target_name + "." + six letters or digits.
bool is_temporary_name(std::string_view name, std::string_view target_name);

// Removes the temporaries FileReplacement::start() made beside `target` (whose links are resolved
// already) that no process holds locked any more: a kill left them. A caller that holds the
// target's own lock (no other run then writes the target) calls it; one still being written is
// locked and stays. Returns how many went.
std::size_t remove_stale_temporaries(const std::string& target);

// One file replaced whole, so that its path holds the old content or the new one and never a
// part of either, whatever happens meanwhile (a failure, a kill, a power cut):
//
//   FileReplacement out;
//   if (auto error = out.start(target)) ...;   // the temporary exists from here on
//   if (auto error = out.write(bytes)) ...;    // as often as needed
//   if (auto error = out.commit()) ...;        // the target now holds the new content
//
// start() makes the temporary with mkstemp in the target's folder (".NAME.XXXXXX", so the
// rename stays within one file system and two runs never share one) and locks it (flock) at once,
// so one a kill left can be told from one being written; commit() flushes it to
// disk, renames it over the target and flushes the folder, so the new name is on disk too. On any
// failure, and when the object goes without a commit, the temporary is removed.
//
// fd() is the temporary's descriptor from start() on, and so the target's after commit(): a
// lock (flock) taken on it before commit() is held on the file that bears the target's name
// afterwards (a lock on the old file would stay with the old file, which the rename unlinks).
// release() hands the descriptor over to a caller that goes on writing to the file.
//
// start_in_place() is the way out for a folder that refuses new files: the target itself is
// rewritten from its first byte and commit() cuts it after the last byte written and flushes it.
// A failure then leaves a mix of old and new bytes; the caller should say so.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // discard()
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Makes the temporary beside `target` (whose links are resolved already: see resolve_links)
  // with the permission bits `mode`. The error is the system's: EACCES, EPERM or EROFS when the
  // folder refuses new files.
  [[nodiscard]] std::error_code start(const std::string& target, mode_t mode = new_file_mode());
  // Opens `target` itself, which must exist, to be rewritten in place.
  [[nodiscard]] std::error_code start_in_place(const std::string& target);

  // The descriptor written to; -1 before start() and after discard() or release().
  int fd() const { return fd_.get(); }
  // The temporary's path while there is one (empty in place and after commit()).
  const std::string& temporary() const { return temporary_; }
  // Bytes written so far.
  std::uint64_t size() const { return size_; }

  // Appends `bytes` to what was written. After an error only discard() is left.
  [[nodiscard]] std::error_code write(std::string_view bytes);
  // Makes the written content the target's (see above). On failure the temporary is removed
  // and the target keeps its old content (in place: what the writes left).
  [[nodiscard]] std::error_code commit();
  // commit(), but only while nothing is at the target: a file put there meanwhile is never
  // replaced (EEXIST, the temporary removed). Not for a replacement in place.
  [[nodiscard]] std::error_code commit_new();
  // After commit(): hands the open descriptor over. None before commit().
  Fd release();
  // Abandons the replacement: closes the descriptor and removes the temporary. Idempotent.
  void discard();

 private:
  std::error_code fail(int error);  // discard(), then `error` as an error code
  std::error_code finish(bool replace);

  std::string target_;
  std::string temporary_;
  Fd fd_;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

}  // namespace morv::base
