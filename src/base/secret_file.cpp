#include "base/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/pipe_ends.h"

namespace morv::base {
namespace {

// Standard input up to the first line break (kept) or its end.
bool read_line_of_standard_input(std::string& out, int& error) {
  char byte;
  // Going on at exactly MAX_SECRET_FILE lets one more byte in, which tells an input that is too
  // long from one that just fits.
  while (out.size() <= MAX_SECRET_FILE) {
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (n == 0) break;
    out += byte;
    if (byte == '\n') break;
  }
  return true;
}

// A whole file, or enough of it to tell that it is longer than MAX_SECRET_FILE bytes. A FIFO
// is opened without waiting for its writer: the read waits, and says so.
bool read_file(const std::string& path, std::string& out, int& error, const PeerWait& wait) {
  Fd fd;
  std::error_code failure = open_for_reading(path, fd);
  if (!failure) failure = read_all_waiting(fd.get(), out, MAX_SECRET_FILE, wait);
  if (failure) {
    error = failure.value();
    return false;
  }
  return true;
}

}  // namespace

SecretFile read_secret_file(const std::string& path, const PeerWait& wait) {
  SecretFile result;
  std::string text;
  const bool read = path == "-" ? read_line_of_standard_input(text, result.error)
                                : read_file(path, text, result.error, wait);
  if (!read) {
    result.fault =
        result.error == ECANCELED ? SecretFile::Fault::stopped : SecretFile::Fault::unreadable;
    return result;
  }
  if (text.size() > MAX_SECRET_FILE) {
    result.fault = SecretFile::Fault::too_long;
    return result;
  }
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  if (text.find('\n') != std::string::npos) {
    result.fault = SecretFile::Fault::several_lines;
  } else if (text.empty()) {
    result.fault = SecretFile::Fault::empty;
  } else {
    result.value = std::move(text);
  }
  return result;
}

}  // namespace morv::base
