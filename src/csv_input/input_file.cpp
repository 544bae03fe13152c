#include "csv_input/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace morv::csv_input {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), path);
}

}  // namespace

InputFile::InputFile(std::string path, Encoding encoding, int fd)
    : path_(std::move(path)), encoding_(encoding), fd_(fd) {}

InputFile::~InputFile() { ::close(fd_); }

std::unique_ptr<InputFile> InputFile::open(const std::string& path, Encoding encoding) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw_errno(error, path);
  }
  return std::unique_ptr<InputFile>(new InputFile(path, encoding, fd));
}

std::string InputFile::first_line_bytes() {
  rewind();
  std::string line;
  char block[65536];
  for (;;) {
    std::size_t got = read(block, sizeof block);
    if (got == 0) break;
    const char* end = block + got;
    const char* stop = block;
    while (stop != end && *stop != '\n' && *stop != '\r') ++stop;
    line.append(block, static_cast<std::size_t>(stop - block));
    if (stop != end) break;
  }
  rewind();
  return line;
}

void InputFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) throw_errno(errno, path_);
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno(errno, path_);
  }
}

std::size_t InputFile::read_at(std::uint64_t offset, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_errno(errno, path_);
  }
}

std::size_t utf8_valid_prefix(const char* bytes, std::size_t size, bool& invalid) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  invalid = false;
  while (i < size) {
    // Plain ASCII runs dominate product files: test 8 bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      invalid = true;
      return i;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= size) return i;  // cut off by the end: not (yet) an error
      unsigned char t = s[i + k];
      unsigned char t_lo = k == 1 ? lo : 0x80, t_hi = k == 1 ? hi : 0xBF;
      if (t < t_lo || t > t_hi) {
        invalid = true;
        return i;
      }
    }
    i += need + 1;
  }
  return size;
}

bool is_valid_utf8(std::string_view bytes) {
  bool invalid = false;
  return utf8_valid_prefix(bytes.data(), bytes.size(), invalid) == bytes.size();
}

std::size_t latin1_to_utf8(const char* bytes, std::size_t size, char* out) {
  char* o = out;
  for (std::size_t i = 0; i < size; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
    } else {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace morv::csv_input
