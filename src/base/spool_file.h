#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/fd.h"

namespace morv::base {

// A file without a name, for bytes a run writes once and reads back in order (rows held until
// what must come before them is known). It is made in the folder of the file it stands beside,
// so it takes room where that file will, never in a small /tmp: with O_TMPFILE where the file
// system can, else under a temporary's name (".NAME.XXXXXX", as FileReplacement names its own)
// that is unlinked at once. Either way nothing of it is left once it is closed, after a kill
// too.
class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Makes the file beside `target` (whose links are resolved already). The error is the
  // system's: the folder is missing, or refuses new files.
  [[nodiscard]] std::error_code open(const std::string& target);

  // Appends `bytes`, gathered in memory and written a large block at a time.
  [[nodiscard]] std::error_code append(std::string_view bytes);
  // Writes what is gathered; read() then sees every byte appended.
  [[nodiscard]] std::error_code flush();
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }

  // Up to `size` bytes from `offset` into `out` (after flush()): how many, 0 at the end, -1
  // with errno set.
  ssize_t read(char* out, std::size_t size, std::uint64_t offset) const;

 private:
  Fd fd_;
  std::string pending_;
  std::uint64_t size_ = 0;     // appended
  std::uint64_t written_ = 0;  // of those, in the file
};

}  // namespace morv::base
