/*
 * Opens the CSV input as a regular file and hands out its bytes in two ways: in sequence through a
 * ReadAhead that the first take() or read() of a run creates, and by offset through read_at(),
 * which first_line_bytes() uses. A run lasts until rewind(), which drops the ReadAhead and seeks
 * back to byte 0. take() keeps digest_ in step with the run: cleared when the first byte arrives
 * or a read fails, set once an empty span reports the end. System errors go through throw_errno(),
 * so they name the path.
 */
#include "csv_input/input_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file_io.h"

namespace morv::csv_input {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

}  // namespace

NotRegularFile::NotRegularFile(const std::string& path)
    : std::runtime_error(path + ": not a regular file") {}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified_seconds == other.modified_seconds &&
         modified_nanoseconds == other.modified_nanoseconds &&
         path_leads_here == other.path_leads_here;
}

InputFile::InputFile(std::string path, Encoding encoding, base::Fd fd, ReadLayout layout)
    : path_(std::move(path)), encoding_(encoding), fd_(std::move(fd)), layout_(layout) {}

InputFile::~InputFile() {
  ahead_.reset();  // its thread reads the descriptor, closed after it
}

std::unique_ptr<InputFile> InputFile::open(const std::string& path, Encoding encoding,
                                           ReadLayout layout) {
  // Non-blocking, so a FIFO without a writer is refused instead of waiting for one.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Saved first, since the stat() below may overwrite errno.
    int error = errno;
    struct stat st {};
    // A socket cannot be opened at all; it is named for what it is.
    if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      throw NotRegularFile(path);
    }
    throw_errno(error, path);
  }
  struct stat st {};
  // `st` starts zeroed, so a mode of 0 below means that fstat() itself failed, and the saved errno
  // is the one to report.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = errno;
    fd.reset();
    if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);
    if (st.st_mode != 0) throw NotRegularFile(path);
    throw_errno(error, path);
  }
  // O_NONBLOCK was wanted for the open alone; the other status flags are kept.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw_errno(errno, path);
  }
  // The constructor is private, out of reach of std::make_unique.
  return std::unique_ptr<InputFile>(new InputFile(path, encoding, std::move(fd), layout));
}

std::string InputFile::first_line_bytes(bool* too_long, std::size_t limit) {
  rewind();
  std::string line;
  bool cut = false;
  char block[65536];
  // Read in place, so no run of reads (and no reading ahead) starts for one line.
  for (std::uint64_t offset = 0;;) {
    std::size_t got = read_at(offset, block, sizeof block);
    offset += got;
    if (got == 0) break;
    const char* end = block + got;
    const char* stop = block;
    while (stop != end && *stop != '\n' && *stop != '\r') ++stop;
    auto length = static_cast<std::size_t>(stop - block);
    // `line` never grows past `limit`, so the subtraction cannot wrap. With a limit of 8,
    // "sku,name" followed by a break gives length 8 and is whole; "sku,name;" gives 9 and is cut
    // to its first 8 bytes.
    if (length > limit - line.size()) {
      // More line than allowed: only the allowed part is kept.
      line.append(block, limit - line.size());
      cut = true;
      break;
    }
    line.append(block, length);
    // No break in this block: the line goes on in the next one.
    if (stop != end) break;
  }
  rewind();
  if (too_long != nullptr) *too_long = cut;
  return line;
}

void InputFile::rewind() {
  // The read-ahead ends before the seek because its thread uses the same descriptor. digest_
  // stays; clearing run_delivered_ makes take() drop it at the new run's first byte.
  ahead_.reset();
  run_delivered_ = false;
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw_errno(errno, path_);
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
  const ReadAhead::Span span = take(size);
  if (span.size > 0) std::memcpy(buffer, span.data, span.size);
  return span.size;
}

ReadAhead::Span InputFile::take(std::size_t most) {
  if (!ahead_) {
    const bool utf8 = encoding_ == Encoding::utf8;
    // The stop bytes are fixed here for the whole run, so a mark_stops() call during a run takes
    // effect after the next rewind().
    ahead_ = std::make_unique<ReadAhead>(fd_.get(), layout_, utf8, utf8 ? stops_ : std::nullopt);
  }
  ReadAhead::Span span;
  try {
    span = ahead_->take(most);
  } catch (const std::system_error& error) {
    // A run broken by an error must not leave a digest that seems to cover the file.
    digest_.reset();
    throw_errno(error.code().value(), path_);
  }
  if (span.size > 0 && !run_delivered_) {
    // A new run is under way: the last one's digest no longer describes what is being read.
    run_delivered_ = true;
    digest_.reset();
  }
  // An empty span means the end only if bytes were asked for; take(0) proves nothing.
  if (span.size == 0 && most > 0 && ahead_->digest()) digest_ = ahead_->digest();
  return span;
}

void InputFile::mark_stops(StopBytes stops) { stops_ = stops; }

std::size_t InputFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) {
  const ssize_t got = base::pread_some(fd_.get(), buffer, size, offset);
  if (got < 0) throw_errno(errno, path_);
  return static_cast<std::size_t>(got);
}

std::string read_failure(const InputFile& file, const std::system_error& error) {
  return fmt::format("Could not read {}: {}", file.path(), error.code().message());
}

FileIdentity InputFile::identity() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw_errno(errno, path_);
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  identity.size = static_cast<std::uint64_t>(st.st_size);
  identity.modified_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  identity.modified_nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  struct stat named {};
  // A path that cannot be looked up is no error here, it just no longer leads to this file. Device
  // and inode are compared, so another file renamed onto the path is noticed even if its content
  // is the same.
  identity.path_leads_here =
      ::stat(path_.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino;
  return identity;
}

std::uint64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<Digest> InputFile::digest_to_end() const { return digest_; }

}  // namespace morv::csv_input
