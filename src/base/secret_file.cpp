#include "base/secret_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file_io.h"

namespace morv::base {
namespace {

// Standard input up to the first line break (kept) or its end.
bool read_line_of_standard_input(std::string& out, int& error) {
  char byte;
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

// A whole file, or enough of it to tell that it is longer than MAX_SECRET_FILE bytes.
bool read_file(const std::string& path, std::string& out, int& error) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = errno;
    return false;
  }
  if (const std::error_code failure = read_all(fd.get(), out, MAX_SECRET_FILE)) {
    error = failure.value();
    return false;
  }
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
