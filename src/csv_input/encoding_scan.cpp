#include "csv_input/encoding_scan.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/run_aborted.h"
#include "csv_input/structural_scan.h"

namespace morv::csv_input {
namespace {

constexpr std::size_t BLOCK = std::size_t{1} << 20;

}  // namespace

EncodingScan scan_encoding(InputFile& file, const base::Interrupts& interrupts) {
  EncodingScan scan;
  const Utf8Check whole_block_valid = utf8_check();
  // A sequence cut by the end of a block is carried to the front of the next one.
  std::vector<char> buffer(BLOCK + 4);
  std::uint64_t base = 0;  // file offset of buffer[0]
  std::size_t carried = 0;
  bool first = true;
  for (;;) {
    if (interrupts.requested()) throw base::RunAborted::interrupted(interrupts.exit_status());
    const std::size_t got = file.read_at(base + carried, buffer.data() + carried, BLOCK);
    const bool at_end = got == 0;
    const std::size_t size = carried + got;
    const char* bytes = buffer.data();
    std::size_t p = 0;
    if (first && size >= UTF8_BOM.size() && std::string_view(bytes, UTF8_BOM.size()) == UTF8_BOM) {
      p = UTF8_BOM.size();
    }
    first = false;
    // Most blocks are valid UTF-8 through and through: one fast check, then only the search
    // for a byte outside ASCII while none was found yet.
    const bool valid = whole_block_valid(bytes + p, size - p);
    while (p < size) {
      bool bad = false;
      const std::size_t n = valid ? size - p : base::utf8_valid_prefix(bytes + p, size - p, bad);
      if (!scan.first_multibyte) {
        const char* high = std::find_if(
            bytes + p, bytes + p + n, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (high != bytes + p + n)
          scan.first_multibyte = base + static_cast<std::size_t>(high - bytes);
      }
      p += n;
      if (p == size || (!bad && !at_end)) break;  // the end, or a sequence the block cut
      if (!scan.first_not_utf8) scan.first_not_utf8 = base + p;
      if (scan.first_multibyte) return scan;
      ++p;  // a byte that is not UTF-8 stands alone
    }
    if (at_end) return scan;
    if (scan.first_not_utf8 && scan.first_multibyte) return scan;
    carried = size - p;
    std::memmove(buffer.data(), bytes + p, carried);
    base += p;
  }
}

namespace {

// line_at's count: a read error throws, or, unless `throws`, ends it there.
std::size_t count_lines(InputFile& file, std::uint64_t offset, bool throws) {
  std::vector<char> block(std::min<std::uint64_t>(BLOCK, offset + 1));
  std::uint64_t at = 0;
  std::size_t line = 1;
  bool after_cr = false;
  while (at < offset) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), offset - at));
    std::size_t got = 0;
    try {
      got = file.read_at(at, block.data(), want);
    } catch (const std::system_error&) {
      if (throws) throw;
      break;
    }
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) {
      if (block[i] == '\r') {
        ++line;
        after_cr = true;
      } else {
        if (block[i] == '\n' && !after_cr) ++line;
        after_cr = false;
      }
    }
    at += got;
  }
  return line;
}

}  // namespace

std::size_t line_at(InputFile& file, std::uint64_t offset) {
  return count_lines(file, offset, true);
}

std::size_t line_at(InputFile& file, std::uint64_t offset, std::nothrow_t) {
  return count_lines(file, offset, false);
}

}  // namespace morv::csv_input
