#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morv::csv_input {

enum class Encoding { utf8, latin1 };

// The CSV input, opened once by the command line and read in large blocks by the record reader.
// Rewindable, so the validation pass and the upload pass read the same bytes.
class InputFile {
 public:
  // Throws std::system_error (with errno) when the path cannot be opened for reading or is a
  // directory.
  static std::unique_ptr<InputFile> open(const std::string& path,
                                         Encoding encoding = Encoding::utf8);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& path() const { return path_; }  // as typed
  Encoding encoding() const { return encoding_; }

  // The first physical line's raw bytes (up to, not including, "\n", "\r\n" or "\r"); the file
  // is rewound afterwards. Throws std::system_error on a read error.
  std::string first_line_bytes();
  // Back to the first byte. Throws std::system_error when the file cannot be repositioned.
  void rewind();
  // Up to `size` raw bytes from the current position; 0 at the end. Throws std::system_error.
  std::size_t read(char* buffer, std::size_t size);
  // Up to `size` raw bytes from `offset`, leaving the position alone (error reports only).
  std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t size);

 private:
  InputFile(std::string path, Encoding encoding, int fd);

  std::string path_;
  Encoding encoding_;
  int fd_;
};

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length of the longest well-formed prefix of `bytes`. When it stops short, `invalid` tells
// whether it met a bad sequence (true) or only a sequence cut off by the end of `bytes` (false).
std::size_t utf8_valid_prefix(const char* bytes, std::size_t size, bool& invalid);

// Appends the ISO-8859-1 bytes as UTF-8 to `out` (at most 2 bytes out per byte in); returns the
// number of bytes written.
std::size_t latin1_to_utf8(const char* bytes, std::size_t size, char* out);

}  // namespace morv::csv_input
