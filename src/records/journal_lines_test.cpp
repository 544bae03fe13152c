#include "records/journal_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "scratch.h"

namespace morv::records {
namespace {

using testing::ScopedTempDir;

struct Seen {
  bool empty, complete, too_long;
  std::string document;  // dumped; "(discarded)" when not JSON
  bool operator==(const Seen& o) const {
    return empty == o.empty && complete == o.complete && too_long == o.too_long &&
           document == o.document;
  }
};

std::vector<Seen> lines_of(const std::string& bytes, std::size_t max_line) {
  ScopedTempDir dir;
  const std::string path = dir.write("j", bytes);
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  JournalLineReader reader(fd.get(), max_line);
  std::vector<Seen> seen;
  JournalLine line;
  while (reader.next(line)) {
    EXPECT_EQ(line.number, seen.size() + 1);
    seen.push_back({line.empty, line.complete, line.too_long,
                    line.document.is_discarded() ? "(discarded)" : line.document.dump()});
  }
  EXPECT_EQ(reader.error(), 0);
  return seen;
}

// Each line parsed on its own, straight from the file; a line over the limit is told, and the
// lines after it are read as usual.
TEST(JournalLineReader, LinesOneByOne) {
  const std::string big = "{\"t\":\"" + std::string(40, 'x') + "\"}";
  EXPECT_EQ(lines_of("{\"a\":1}\n\n[2, 3] \r\nnot json\n" + big + "\n{\"b\":", 32),
            (std::vector<Seen>{{false, true, false, R"({"a":1})"},
                               {true, true, false, "null"},
                               {false, true, false, "[2,3]"},
                               {false, true, false, "(discarded)"},
                               {false, true, true, "(discarded)"},
                               {false, false, false, "(discarded)"}}));
  // Exactly at the limit is fine.
  EXPECT_EQ(lines_of(big + "\n", big.size()),
            (std::vector<Seen>{{false, true, false, "{\"t\":\"" + std::string(40, 'x') + "\"}"}}));
  EXPECT_TRUE(lines_of("", 32).empty());
}

// Lines that cross the reader's blocks (1 MiB) come whole.
TEST(JournalLineReader, LinesAcrossBlocks) {
  const std::string text(3u << 20, 'y');
  const std::vector<Seen> seen =
      lines_of("{\"a\":\"" + text + "\"}\n{\"b\":2}\n", MAX_JOURNAL_LINE);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].document, "{\"a\":\"" + text + "\"}");
  EXPECT_EQ(seen[1].document, R"({"b":2})");
}

}  // namespace
}  // namespace morv::records
