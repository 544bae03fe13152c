/*
 * Wraps the POSIX calls for writing, reading, flushing and locking in loops that hide interrupted
 * and partial transfers. Both writers hand their system call to one shared loop, and read_all goes
 * through pread_some until the descriptor proves to have no position. Descriptors passed in stay
 * open and remain the caller's; sync_folder opens and closes its own.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fd.h"

namespace morv::base {
namespace {

std::error_code system_error(int error) { return {error, std::generic_category()}; }

// How much more room a read into a growing buffer gets at a time.
constexpr std::size_t READ_STEP = 65536;

// `write` receives the address and size of the rest, and the count already done, which pwrite_all
// adds to its offset. If a 10-byte write takes 4, the next call gets 6 bytes with done = 4. Empty
// `bytes` succeeds without a call.
template <typename Write>
std::error_code write_fully(std::string_view bytes, std::size_t* written, Write write) {
  std::size_t done = 0;
  std::error_code error;
  while (done < bytes.size()) {
    const ssize_t n = write(bytes.data() + done, bytes.size() - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, and trying again could loop forever.
      error = system_error(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  return error;
}

}  // namespace

std::error_code write_all(int fd, std::string_view bytes, std::size_t* written) {
  return write_fully(bytes, written, [fd](const char* data, std::size_t size, std::size_t) {
    return ::write(fd, data, size);
  });
}

std::error_code pwrite_all(int fd, std::string_view bytes, std::uint64_t offset,
                           std::size_t* written) {
  return write_fully(bytes, written,
                     [fd, offset](const char* data, std::size_t size, std::size_t done) {
                       return ::pwrite(fd, data, size, static_cast<off_t>(offset + done));
                     });
}

ssize_t pread_some(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::error_code read_all(int fd, std::string& out, std::size_t limit) {
  // A regular file's size, and one spare byte, lets the read that finds the end go without
  // growing the buffer.
  struct stat st {};
  std::size_t room = READ_STEP;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) room = static_cast<std::size_t>(st.st_size) + 1;
  // One byte beyond `limit` is enough to show the caller that the content is too long: with limit
  // 10, a 100-byte file gets room 11 and the loop ends at filled = 11. Since limit < room here,
  // limit + 1 cannot overflow.
  if (limit < room) room = limit + 1;
  out.assign(room, '\0');
  std::size_t filled = 0;
  bool positioned = true;
  while (filled <= limit) {
    if (filled == out.size()) out.resize(out.size() + READ_STEP);  // the file may have grown
    const std::size_t want = out.size() - filled;
    const ssize_t n = positioned ? pread_some(fd, out.data() + filled, want, filled)
                                 : ::read(fd, out.data() + filled, want);
    if (n < 0 && errno == EINTR) continue;
    // A descriptor without a position refuses the first pread, so nothing has been read yet when
    // read() takes over.
    if (n < 0 && errno == ESPIPE && positioned) {
      positioned = false;
      continue;
    }
    if (n < 0) {
      // Saved first, so that nothing done by the resize can change it.
      const int error = errno;
      out.resize(filled);
      return system_error(error);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return {};
}

std::string folder_of(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // "out.csv" gives ".", while "/out.csv" gives "/".
  return folder.empty() ? "." : folder;
}

std::error_code sync_folder(const std::string& folder) {
  const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return system_error(errno);
  // The error code is built from errno before `fd` closes on return, so the close cannot overwrite
  // it.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return system_error(errno);
  return {};
}

std::error_code lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return system_error(errno);
  }
}

}  // namespace morv::base
