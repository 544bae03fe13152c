/*
 * Finds the delimiters, quotes and line ends in a run of bytes, as a list of offsets or as one bit
 * a byte, and tells whether bytes are well-formed UTF-8. Both scans exist twice, as a plain loop
 * and as AVX2 code on blocks of 64 bytes, and the two must agree on the same input. The getters
 * near the end choose by the force flag and the processor and hand out a function pointer.
 */
#include "csv_input/structural_scan.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>

#include "csv_input/input_file.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define MORV_HAVE_AVX2_PATH 1
#endif

namespace morv::csv_input {

namespace {

std::atomic<bool> scalar_forced{false};

// Offsets are stored in 32 bits, so `to` may not go past 2^32.
std::size_t index_scalar(const char* bytes, std::size_t from, std::size_t to, char delimiter,
                         char quote, std::uint32_t* out) {
  std::size_t count = 0;
  for (std::size_t i = from; i < to; ++i) {
    const char c = bytes[i];
    if (c == delimiter || c == quote || c == '\n' || c == '\r') {
      out[count++] = static_cast<std::uint32_t>(i);
    }
  }
  return count;
}

void mark_scalar(const char* bytes, std::size_t size, char delimiter, char quote,
                 std::uint64_t* out) {
  for (std::size_t word = 0; word * 64 < size; ++word) {
    std::uint64_t bits = 0;
    // The last word may be partly filled: with 70 bytes, word 1 looks at 6 of them and its bits 6
    // to 63 stay 0.
    const std::size_t end = std::min<std::size_t>(64, size - word * 64);
    for (std::size_t i = 0; i < end; ++i) {
      const char c = bytes[word * 64 + i];
      if (c == delimiter || c == quote || c == '\n' || c == '\r') bits |= std::uint64_t{1} << i;
    }
    out[word] = bits;
  }
}

bool utf8_scalar(const char* bytes, std::size_t size) {
  bool invalid = false;
  return utf8_valid_prefix(bytes, size, invalid) == size;
}

bool utf8_simd(const char* bytes, std::size_t size) { return simdjson::validate_utf8(bytes, size); }

#if MORV_HAVE_AVX2_PATH

// The four stop bytes (delimiter, quote, LF, CR), each in every lane.
struct StopBytesAvx2 {
  __m256i delimiters, quotes, lf, cr;
};

__attribute__((target("avx2"), always_inline)) inline StopBytesAvx2 stop_bytes_avx2(char delimiter,
                                                                                    char quote) {
  return {_mm256_set1_epi8(delimiter), _mm256_set1_epi8(quote), _mm256_set1_epi8('\n'),
          _mm256_set1_epi8('\r')};
}

// The stop bytes among the 64 at `bytes`, one bit a byte, lowest first: the one step of both
// loops below, inlined into each.
__attribute__((target("avx2"), always_inline)) inline std::uint64_t stop_mask_avx2(
    const char* bytes, const StopBytesAvx2& stops) {
  const auto* block = reinterpret_cast<const __m256i*>(bytes);
  const __m256i low = _mm256_loadu_si256(block);
  const __m256i high = _mm256_loadu_si256(block + 1);
  const __m256i stops_low = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(low, stops.delimiters),
                      _mm256_cmpeq_epi8(low, stops.quotes)),
      _mm256_or_si256(_mm256_cmpeq_epi8(low, stops.lf), _mm256_cmpeq_epi8(low, stops.cr)));
  const __m256i stops_high = _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(high, stops.delimiters),
                      _mm256_cmpeq_epi8(high, stops.quotes)),
      _mm256_or_si256(_mm256_cmpeq_epi8(high, stops.lf), _mm256_cmpeq_epi8(high, stops.cr)));
  // movemask gives a signed int: without the unsigned cast, a stop in lane 31 would be
  // sign-extended into the 32 bits of the other half.
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(stops_low)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(stops_high)))
             << 32;
}

__attribute__((target("avx2,bmi,popcnt"))) std::size_t index_avx2(const char* bytes,
                                                                  std::size_t from, std::size_t to,
                                                                  char delimiter, char quote,
                                                                  std::uint32_t* out) {
  const StopBytesAvx2 stops = stop_bytes_avx2(delimiter, quote);
  std::size_t count = 0;
  for (std::size_t at = from; at < to; at += 64) {
    std::uint64_t mask = stop_mask_avx2(bytes + at, stops);
    // The last block may reach past `to`, and stops found there are cut off: with 10 bytes left
    // the mask keeps bits 0 to 9. A full block skips this, since shifting a 64-bit value by 64 is
    // undefined.
    if (to - at < 64) mask &= (std::uint64_t{1} << (to - at)) - 1;
    // Eight offsets are written whether there are that many or not (the slack takes the
    // surplus), so the loop seldom branches on the number of stops.
    const auto base = static_cast<std::uint32_t>(at);
    const auto found = static_cast<std::size_t>(_mm_popcnt_u64(mask));
    std::uint32_t* write = out + count;
    // With 11 stops this runs twice and writes 16 entries, but `count` moves on by 11, so the next
    // block writes over the 5 surplus ones. A mask that has reached 0 stays 0 under _blsr_u64.
    while (mask != 0) {
#define MORV_NEXT_STOP(k)                                         \
  write[k] = base + static_cast<std::uint32_t>(_tzcnt_u64(mask)); \
  mask = _blsr_u64(mask);
      MORV_NEXT_STOP(0)
      MORV_NEXT_STOP(1)
      MORV_NEXT_STOP(2)
      MORV_NEXT_STOP(3)
      MORV_NEXT_STOP(4)
      MORV_NEXT_STOP(5)
      MORV_NEXT_STOP(6)
      MORV_NEXT_STOP(7)
#undef MORV_NEXT_STOP
      write += 8;
    }
    count += found;
  }
  return count;
}

__attribute__((target("avx2"))) void mark_avx2(const char* bytes, std::size_t size, char delimiter,
                                               char quote, std::uint64_t* out) {
  const StopBytesAvx2 stops = stop_bytes_avx2(delimiter, quote);
  for (std::size_t at = 0; at < size; at += 64) {
    std::uint64_t bits = stop_mask_avx2(bytes + at, stops);
    if (size - at < 64) bits &= (std::uint64_t{1} << (size - at)) - 1;
    *out++ = bits;
  }
}

#endif

}  // namespace

bool simd_scan_available() {
#if MORV_HAVE_AVX2_PATH
  // index_avx2 uses BMI and POPCNT instructions besides AVX2, so the three are required together;
  // the static keeps the answer of the first call.
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("popcnt");
  return available;
#else
  return false;
#endif
}

// The flag is read at this call alone: a pointer already handed out is unaffected by a later
// force_scalar_scan().
StopIndexer stop_indexer() {
#if MORV_HAVE_AVX2_PATH
  if (!scalar_scan_forced() && simd_scan_available()) return index_avx2;
#endif
  return index_scalar;
}

StopMarker stop_marker() {
#if MORV_HAVE_AVX2_PATH
  if (!scalar_scan_forced() && simd_scan_available()) return mark_avx2;
#endif
  return mark_scalar;
}

// Steps back over at most three continuation bytes, then over the lead byte before them. For 'a',
// E2, 82 it returns `from` + 1, so E2 82 can be judged with what follows. A finished sequence at
// the end is held back too; a run ending in ASCII gives `to`.
std::size_t utf8_sequence_boundary(const char* bytes, std::size_t from, std::size_t to) {
  std::size_t at = to;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  while (at > from && to - at < 3 && (byte(at - 1) & 0xC0) == 0x80) --at;
  if (at > from && byte(at - 1) >= 0xC0) --at;
  return at;
}

// No processor test here: simdjson chooses its own implementation at run time.
Utf8Check utf8_check() { return scalar_scan_forced() ? utf8_scalar : utf8_simd; }

void force_scalar_scan(bool forced) { scalar_forced.store(forced, std::memory_order_relaxed); }

bool scalar_scan_forced() { return scalar_forced.load(std::memory_order_relaxed); }

}  // namespace morv::csv_input
