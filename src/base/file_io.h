#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace morv::base {

// The system calls on files that every writer and reader of the tool repeats, each written once:
// the retry after a signal (EINTR), the rest after a short write, the flush of a folder, the
// lock. Each returns the system's error (errno in the generic category), none on success.

// Writes all of `bytes` to `fd` at its position, going on after a short write. A write that
// takes nothing fails with EIO. `written`, when given, is told how many bytes the system took,
// on failure too.
[[nodiscard]] std::error_code write_all(int fd, std::string_view bytes,
                                        std::size_t* written = nullptr);
// The same at `offset` (pwrite: the descriptor's position is left alone).
[[nodiscard]] std::error_code pwrite_all(int fd, std::string_view bytes, std::uint64_t offset,
                                         std::size_t* written = nullptr);

// Reads up to `size` bytes at `offset` (pread), again after a signal: how many (0 at the end of
// the file), or -1 with errno set.
ssize_t pread_some(int fd, char* buffer, std::size_t size, std::uint64_t offset);

// The file `fd` is open on, from its first byte to its end, into `out` (pread: the position is
// left alone; a pipe or a terminal, which have none, are read from where they stand), or until
// `out` holds more than `limit` bytes. On failure `out` holds what was read before it.
[[nodiscard]] std::error_code read_all(int fd, std::string& out,
                                       std::size_t limit = std::numeric_limits<std::size_t>::max());

// The folder that holds `path` ("." for a bare name), as the path spells it.
std::string folder_of(const std::string& path);
// Flushes `folder` to disk (opened O_DIRECTORY, fsync), so a name made in it survives a power
// cut. A file system that cannot flush folders (EINVAL) has nothing to flush: no error.
[[nodiscard]] std::error_code sync_folder(const std::string& folder);

// Locks `fd`'s file exclusively (flock), without waiting: EWOULDBLOCK when another open file
// description holds a lock on it. The lock goes when every descriptor of this one is closed.
[[nodiscard]] std::error_code lock_exclusive(int fd);

}  // namespace morv::base
