#include "base/spool_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "scratch.h"

namespace morv::base {
namespace {

namespace fs = std::filesystem;
using morv::testing::ScopedTempDir;

std::string read_back(const SpoolFile& spool, std::size_t chunk) {
  std::string all;
  std::string buffer(chunk, '\0');
  for (std::uint64_t at = 0;;) {
    const ssize_t n = spool.read(buffer.data(), buffer.size(), at);
    EXPECT_GE(n, 0) << std::strerror(errno);
    if (n <= 0) return all;
    all.append(buffer.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
}

// What is appended, in blocks larger and smaller than the one gathered, reads back byte for
// byte, and the folder never shows a file of it.
TEST(SpoolFile, ReadsBackWhatWasAppendedAndHasNoName) {
  ScopedTempDir dir;
  SpoolFile spool;
  ASSERT_FALSE(spool.open(dir.file("export.csv")));
  std::string expected;
  for (int i = 0; i < 40000; ++i) {
    const std::string piece =
        "row " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
    expected += piece;
    ASSERT_FALSE(spool.append(piece));
  }
  ASSERT_FALSE(spool.append(std::string(3 << 20, 'y')));
  expected += std::string(3 << 20, 'y');
  ASSERT_FALSE(spool.flush());
  EXPECT_EQ(spool.size(), expected.size());
  EXPECT_EQ(read_back(spool, 65536), expected);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A folder that is not there: the system's reason, and nothing to read.
TEST(SpoolFile, MissingFolderIsTheSystemsError) {
  ScopedTempDir dir;
  SpoolFile spool;
  EXPECT_EQ(spool.open(dir.file("gone/export.csv")).value(), ENOENT);
  char byte = 0;
  EXPECT_EQ(spool.read(&byte, 1, 0), -1);
}

}  // namespace
}  // namespace morv::base
