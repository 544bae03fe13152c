#pragma once

#include <cstddef>
#include <cstdint>

namespace morv::csv_input {

// The record reader finds the ends of fields through an index of the bytes that can end one,
// built for a window of the buffer at a time, instead of testing byte by byte. The index comes
// from AVX2 code where the processor has it (chosen at run time, so the binary runs on any
// x86-64), else from plain C++ code with the same results.

// Writes to `out` the offsets (from `bytes`) of the bytes in [from, to) that are the delimiter,
// the quote character, '\n' or '\r', in order, and returns how many there are. `out` must have
// room for to - from + STOP_SLACK entries, and `bytes` must be readable up to STOP_SLACK bytes
// past `to` (neither gets anything of use there).
using StopIndexer = std::size_t (*)(const char* bytes, std::size_t from, std::size_t to,
                                    char delimiter, char quote, std::uint32_t* out);
inline constexpr std::size_t STOP_SLACK = 64;

// The same bytes as one bit each, for a whole run at a time (the read-ahead's thread marks each
// block so, beside its UTF-8 check): bit i of out[k] is set when bytes[64k + i], for 64k + i
// below `size`, is the delimiter, the quote character, '\n' or '\r'; the bits past `size` are 0.
// `out` must have room for (size + 63) / 64 words, and `bytes` must be readable up to STOP_SLACK
// bytes past `size`.
using StopMarker = void (*)(const char* bytes, std::size_t size, char delimiter, char quote,
                            std::uint64_t* out);

// Whether `size` bytes are well-formed UTF-8, as is_valid_utf8() decides it.
using Utf8Check = bool (*)(const char* bytes, std::size_t size);

// Where the bytes of `bytes[from, to)` may stop being judged on their own: before the last
// sequence when it might go on past `to` (a lead byte followed by fewer continuation bytes than
// three).
std::size_t utf8_sequence_boundary(const char* bytes, std::size_t from, std::size_t to);

// The fastest indexer, marker and UTF-8 check this processor runs; the plain C++ ones while the
// scalar path is forced. A reader takes them once, when it is made.
StopIndexer stop_indexer();
StopMarker stop_marker();
Utf8Check utf8_check();

// Makes readers made from now on use the plain C++ path (true) or the fastest one (false):
// for benchmarks and for tests that compare the two. Process-wide.
void force_scalar_scan(bool forced);
bool scalar_scan_forced();
// Whether the AVX2 path is there to be chosen on this processor.
bool simd_scan_available();

}  // namespace morv::csv_input
