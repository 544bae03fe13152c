#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>

#include "base/interrupts.h"
#include "csv_input/input_file.h"

namespace morv::csv_input {

// Where a file's bytes leave plain ASCII, read once from start to end: whether it is UTF-8 as a
// whole, and whether it holds UTF-8 text beside bytes that are not UTF-8 (then it is neither
// UTF-8 nor ISO-8859-1 alone).
struct EncodingScan {
  std::optional<std::uint64_t> first_not_utf8;  // offset of the first byte that is not UTF-8
  // Offset of the first well-formed multi-byte UTF-8 sequence (a leading byte-order mark is
  // not counted: a reader drops it in either encoding).
  std::optional<std::uint64_t> first_multibyte;

  bool utf8() const { return !first_not_utf8; }
  bool mixed() const { return first_not_utf8 && first_multibyte; }
};

// Reads `file` through read_at() (its position and digest stay as they are), stopping early
// once both offsets are known. Throws std::system_error on a read error; a stop request ends
// it with RunAborted::interrupted.
EncodingScan scan_encoding(InputFile& file, const base::Interrupts& interrupts);

// The physical line (from 1; "\n", "\r\n" and "\r" each end one) that holds byte `offset`.
// Throws std::system_error on a read error.
std::size_t line_at(InputFile& file, std::uint64_t offset);
// The same where a message is being made already: a read error ends the count at the line
// reached so far.
std::size_t line_at(InputFile& file, std::uint64_t offset, std::nothrow_t);

}  // namespace morv::csv_input
