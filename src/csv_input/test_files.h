#pragma once

// Helpers for the csv_input tests: scratch files and a console over string streams.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/console.h"
#include "test_console.h"

namespace morv::csv_input::testing {

// A file with the given bytes in the tests' scratch folder, removed again on destruction.
class ScratchFile {
 public:
  ScratchFile(std::string_view name, std::string_view bytes) {
    const char* root = std::getenv("MORV_TEST_TMP");
    std::string dir = root != nullptr && *root != '\0' ? root : "/tmp";
    ::mkdir(dir.c_str(), 0700);
    path_ = dir + "/csv_input-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) +
            "-" + std::string(name);
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string path_;
};

using morv::testing::TestConsole;

}  // namespace morv::csv_input::testing
