/*
 * Creates uniquely named scratch folders for tests and reads, writes and looks up files as raw
 * bytes. The folder's constructor makes it on disk and its destructor decides from the running
 * test's result whether it stays.
 */
#include "scratch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morv::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("MORV_TEST_TMP");
  std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
  std::filesystem::create_directories(root);
  std::string pattern = root + "/morv-test-XXXXXX";
  // mkdtemp fills in the X's in place, so after this call `pattern` holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(std::strerror(errno));
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  // The info is null when no test is running; the folder is then removed.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info != nullptr && info->result()->Failed()) {
    std::fprintf(stderr, "kept scratch folder %s\n", path_.c_str());
    return;
  }
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::write(const std::string& name, const std::string& bytes) const {
  std::string full = file(name);
  // Lets `name` hold subfolders, as in "a/b.csv".
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << bytes;
  return full;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace morv::testing
