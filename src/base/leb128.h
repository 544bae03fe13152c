#pragma once

#include <cstddef>
#include <cstdint>

namespace morv::base {

// Numbers as LEB128, seven bits a byte, low bits first, the top bit set on every byte but the
// last: the lengths that compact stores keep beside their texts take one byte below 128. Written
// by hand: a few inline lines on hot paths, where a library call would cost more than the work.

// The bytes `value` takes (1 to 10).
inline std::size_t leb128_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Writes `value` at `at`, which has room for leb128_size(value) bytes; returns the byte after.
inline char* put_leb128(char* at, std::uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<char>(value);
  return at;
}

// Reads the number written at `at` by put_leb128 into `value`; returns the byte after it.
inline const char* get_leb128(const char* at, std::uint64_t& value) {
  value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) return at;
  }
}

}  // namespace morv::base
