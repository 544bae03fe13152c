#include "csv_input/input_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "csv_input/test_files.h"

namespace morv::csv_input {
namespace {

using morv::testing::ScopedTempDir;
using testing::ScratchFile;

std::string read_to_end(InputFile& file, std::size_t block) {
  std::string bytes;
  std::vector<char> buffer(block);
  for (std::size_t got; (got = file.read(buffer.data(), buffer.size())) > 0;) {
    bytes.append(buffer.data(), got);
  }
  return bytes;
}

Digest xxh3_128(const std::string& bytes) {
  XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return Digest{hash.high64, hash.low64};
}

TEST(InputFile, RefusesAnythingButARegularFile) {
  ScopedTempDir dir;
  const std::string fifo = dir.file("fifo.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("x.csv");
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  const std::string socket_path = dir.file("socket.csv");
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // A FIFO without a writer must not block the open: this test would hang.
  for (const std::string& path : {fifo, link, std::string("/dev/zero"), socket_path}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(InputFile::open(path), NotRegularFile);
  }
  ::close(listener);

  // A directory keeps its errno, and a regular file reads normally (blocking again).
  try {
    InputFile::open(dir.path());
    ADD_FAILURE() << "opened a directory";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
  }
  const std::string csv = dir.write("items.csv", "sku,name\n");
  auto input = InputFile::open(csv);
  EXPECT_EQ(read_to_end(*input, 4), "sku,name\n");
}

// The identity changes with the file's content or its path, not with reading it.
TEST(InputFile, IdentityFollowsTheFileAndItsPath) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const ScopedTempDir& dir)> change;
    bool same;
  } cases[] = {
      {"read and rewound", [](const std::string&, const ScopedTempDir&) {}, true},
      {"appended to",
       [](const std::string& path, const ScopedTempDir&) {
         std::ofstream(path, std::ios::app) << "A2,Table\n";
       },
       false},
      {"replaced by another file under the same path",
       [](const std::string& path, const ScopedTempDir& dir) {
         std::string other = dir.write("other.csv", "sku,name\nA1,Chair\n");
         ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
       },
       false},
      {"path removed",
       [](const std::string& path, const ScopedTempDir&) { ASSERT_EQ(::unlink(path.c_str()), 0); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const std::string path = dir.write("items.csv", "sku,name\nA1,Chair\n");
    auto input = InputFile::open(path);
    const FileIdentity before = input->identity();
    EXPECT_TRUE(before.path_leads_here);
    EXPECT_EQ(before.size, 18u);
    EXPECT_EQ(before, input->identity());
    read_to_end(*input, 5);
    input->rewind();
    c.change(path, dir);
    EXPECT_EQ(input->identity() == before, c.same);
  }
}

TEST(InputFile, DigestCoversAnUnbrokenRunToTheEnd) {
  const std::string bytes = "sku,name\nA1,Chair\nA2,Table\n";
  ScratchFile file("items.csv", bytes);
  auto input = InputFile::open(file.path());
  EXPECT_FALSE(input->digest_to_end());

  // Block sizes do not matter, only the bytes.
  for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(block);
    input->rewind();
    EXPECT_EQ(read_to_end(*input, block), bytes);
    ASSERT_TRUE(input->digest_to_end());
    EXPECT_EQ(*input->digest_to_end(), xxh3_128(bytes));
  }

  // A rewind keeps the finished run's digest until the next run delivers a byte; a run that
  // stops short has none, and reads at an offset do not count.
  input->rewind();
  EXPECT_EQ(input->digest_to_end(), xxh3_128(bytes));
  char head[4];
  ASSERT_EQ(input->read(head, sizeof head), sizeof head);
  EXPECT_FALSE(input->digest_to_end());
  ASSERT_EQ(input->read_at(10, head, sizeof head), sizeof head);
  read_to_end(*input, 3);
  EXPECT_EQ(input->digest_to_end(), xxh3_128(bytes));

  // The same length, one byte changed: another digest.
  {
    std::fstream change(file.path(), std::ios::in | std::ios::out | std::ios::binary);
    change.seekp(11);
    change.put('X');
  }
  input->rewind();
  read_to_end(*input, 4096);
  ASSERT_TRUE(input->digest_to_end());
  EXPECT_NE(*input->digest_to_end(), xxh3_128(bytes));

  // first_line_bytes() reads from the start too, but not to the end.
  input->first_line_bytes();
  input->read(head, sizeof head);
  EXPECT_FALSE(input->digest_to_end());

  ScratchFile empty("empty.csv", "");
  auto none = InputFile::open(empty.path());
  EXPECT_EQ(read_to_end(*none, 16), "");
  EXPECT_EQ(none->digest_to_end(), xxh3_128(""));
}

// The file is read ahead on a thread, a few blocks at a time: a file of several blocks arrives
// whole and in order whatever the reader's block size, a rewind in the middle (the thread
// waiting for room, or still reading) starts again from the first byte, and the digest is
// the whole file's.
TEST(InputFile, LargeFileReadAheadArrivesWholeAcrossRewinds) {
  std::string bytes;
  const std::size_t size = 4 * (4u << 20) + 12345;  // past the blocks the thread may hold
  bytes.reserve(size);
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes += "A" + std::to_string(i) + ",Item\n";
  bytes.resize(size);
  ScratchFile file("large.csv", bytes);
  auto input = InputFile::open(file.path());

  char head[10];
  ASSERT_EQ(input->read(head, sizeof head), sizeof head);
  input->rewind();
  EXPECT_EQ(read_to_end(*input, 65537), bytes);
  EXPECT_EQ(input->digest_to_end(), xxh3_128(bytes));

  input->rewind();
  std::string first = read_to_end(*input, (4u << 20) + 1);
  EXPECT_EQ(first.size(), bytes.size());
  EXPECT_TRUE(first == bytes);
}

TEST(InputFile, FirstLineBytesStopAtTheLimit) {
  const std::string long_line(70000, 'x');  // longer than one read block
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t limit;
    std::string line;
    bool too_long;
  } cases[] = {
      {"short line", "sku,name\nA1,B\n", 16, "sku,name", false},
      {"exactly the limit, then a break", "sku,name\r\nA1,B\n", 8, "sku,name", false},
      {"exactly the limit, then the end", "sku,name", 8, "sku,name", false},
      {"one byte over", "sku,name;\n", 8, "sku,name", true},
      {"over the limit without any break", long_line, 65536, long_line.substr(0, 65536), true},
      {"long line within the limit", long_line + "\nA", 70000, long_line, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFile file("first.csv", c.bytes);
    auto input = InputFile::open(file.path());
    bool too_long = !c.too_long;
    EXPECT_EQ(input->first_line_bytes(&too_long, c.limit), c.line);
    EXPECT_EQ(too_long, c.too_long);
    char head[1];
    ASSERT_EQ(input->read(head, 1), 1u);  // rewound
    EXPECT_EQ(head[0], c.bytes[0]);
  }
}

}  // namespace
}  // namespace morv::csv_input
