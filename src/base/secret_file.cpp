/*
 * Reads a secret from a file or standard input and accepts it only if it is a single non-empty
 * line. Both readers gather raw bytes up to a limit and report errno on failure; read_secret_file
 * then checks the length, drops one line break and sets either the value or a fault.
 */
#include "base/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

// A whole file, or its first MAX_SECRET_FILE + 1 bytes.
bool read_file(const std::string& path, std::string& out, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  char block[4096];
  while (out.size() <= MAX_SECRET_FILE) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      error = errno;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

SecretFile read_secret_file(const std::string& path) {
  SecretFile result;
  std::string text;
  const bool read = path == "-" ? read_line_of_standard_input(text, result.error)
                                : read_file(path, text, result.error);
  if (!read) {
    result.fault = SecretFile::Fault::unreadable;
    return result;
  }
  if (text.size() > MAX_SECRET_FILE) {
    result.fault = SecretFile::Fault::too_long;
    return result;
  }
  // Only one line break is dropped: "pw\r\n" gives "pw", "pw\n\n" still holds a break and counts
  // as several lines, and "\n" alone ends up empty.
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
