/*
 * Writes small and block-sized files to scratch paths and checks the two offsets scan_encoding()
 * reports, its answer to a stop request, and the line numbers line_at() gives. Expected offsets
 * count raw bytes from the start of the file, a leading byte-order mark included. The block-sized
 * files place a sequence at or past the end of the first block, where the scan carries cut bytes
 * over.
 */
#include "csv_input/encoding_scan.h"

#include <gtest/gtest.h>

#include "base/run_aborted.h"
#include "csv_input/test_files.h"

namespace morv::csv_input {
namespace {

using testing::ScratchFile;
using testing::TestConsole;

// Must equal BLOCK in encoding_scan.cpp; with another size the boundary cases would still pass but
// no longer reach the carry between blocks.
constexpr std::size_t MIB = std::size_t{1} << 20;

TEST(EncodingScan, FindsTheFirstByteThatIsNotUtf8AndTheFirstUtf8Text) {
  // A file of `size` ASCII bytes with `insert` placed at `at`.
  const auto padded = [](std::size_t size, std::size_t at, const std::string& insert) {
    std::string bytes(size, 'a');
    // Overwrites instead of inserting, so the file keeps exactly `size` bytes.
    bytes.replace(at, insert.size(), insert);
    return bytes;
  };
  using Offset = std::optional<std::uint64_t>;
  // In the "UTF-8 first" mix the header line takes bytes 0 to 8 and "A1,Caf" 9 to 14, so the
  // two-byte sequence starts at 15; after it, the line break and "A2," comes the lone \xE9 at 21.
  struct Case {
    const char* name;
    std::string bytes;
    Offset not_utf8;
    Offset multibyte;
  } cases[] = {
      {"ASCII", "sku,name\nA1,Chair\n", {}, {}},
      {"UTF-8", "sku,name\nA1,Caf\xC3\xA9\n", {}, 15},
      {"Latin-1 after an ASCII header", "sku,name\nA1,Caf\xE9\nA2,\xE9t\xE9\n", 15, {}},
      {"a mix: UTF-8 first", "sku,name\nA1,Caf\xC3\xA9\nA2,\xE9t\xE9\n", 21, 15},
      {"a mix: Latin-1 first",
       "sku,Gr\xF6\xDF"
       "e\nA1,\xE2\x82\xAC\n",
       6, 13},
      {"a leading byte-order mark is no UTF-8 text", "\xEF\xBB\xBFsku\nA1,\xE9\n", 10, {}},
      {"a sequence cut by the end of the file", "sku\nA1,\xC3", 7, {}},
      {"an overlong form", "sku\n\xC0\xAF\n", 4, {}},
      {"a sequence across the first block's end",
       padded(MIB + 10, MIB - 1, "\xE2\x82\xAC"),
       {},
       MIB - 1},
      {"Latin-1 at the first block's end", padded(MIB + 10, MIB - 1, "\xE9"), MIB - 1, {}},
      {"Latin-1 in the second block", padded(2 * MIB + 5, MIB + 3, "\xE9"), MIB + 3, {}},
  };
  TestConsole console;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFile file("items.csv", c.bytes);
    auto input = InputFile::open(file.path());
    const EncodingScan scan = scan_encoding(*input, console.interrupts);
    EXPECT_EQ(scan.first_not_utf8, c.not_utf8);
    EXPECT_EQ(scan.first_multibyte, c.multibyte);
  }
}

TEST(EncodingScan, StopRequestEndsIt) {
  ScratchFile file("items.csv", "sku,name\nA1,x\n");
  TestConsole console;
  // Raised before the scan starts: the request is looked at before each block is read, so even
  // this tiny file is stopped.
  console.interrupts.raise(130);
  auto input = InputFile::open(file.path());
  try {
    (void)scan_encoding(*input, console.interrupts);
    ADD_FAILURE() << "not stopped";
  } catch (const base::RunAborted& aborted) {
    EXPECT_EQ(aborted.status(), 130);
    EXPECT_EQ(aborted.message(), "Interrupted.");
  }
}

TEST(EncodingScan, LineAtCountsEveryKindOfLineBreak) {
  ScratchFile file("items.csv", "a\nb\r\nc\rd\r\n\ne");
  auto input = InputFile::open(file.path());
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {1, 1},  {2, 2}, {5, 3},
                                                         {7, 4}, {10, 5}, {11, 6}};
  for (const auto& [offset, line] : cases) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(line_at(*input, offset), line);
  }
}

}  // namespace
}  // namespace morv::csv_input
